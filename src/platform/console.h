#pragma once

#include <string>
#include <string_view>

namespace kestrum::platform {

// Lets the console interpret ANSI colour sequences (a no-op where terminals
// always do).
void enable_console_colors();

// Writes the UTF-8 text to standard output / standard error in one call
// each, so lines from several threads do not interleave.
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

// One standard output as the writer sees it.
class TextOutput {
 public:
  virtual ~TextOutput() = default;
  virtual bool is_console() const = 0;
  virtual void write_console(std::u16string_view text) = 0;
  virtual void write_bytes(std::string_view bytes) = 0;
};

// A console shows bytes in its own code page, so that UTF-8 text would come
// out garbled ("—" as three odd characters): text for a console goes to it
// as UTF-16 through the console's own call. A pipe or a file gets the UTF-8
// bytes as they are.
void write_text(TextOutput& output, std::string_view utf8);

}  // namespace kestrum::platform
