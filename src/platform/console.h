#pragma once

#include <string_view>

namespace kestrum::platform {

// Lets the console interpret ANSI colour sequences (a no-op where terminals
// always do).
void enable_console_colors();

// Writes the bytes to standard output / standard error in one call each,
// so lines from several threads do not interleave.
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

}  // namespace kestrum::platform
