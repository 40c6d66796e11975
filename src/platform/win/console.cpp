/*
 * Writes text to the standard output and error handles by wrapping each handle as a TextOutput and
 * passing it to write_text. It also turns on escape-sequence colours when standard output is a
 * console.
 */
#include "platform/console.h"

#include <windows.h>

#include <algorithm>

namespace kestrum::platform {

namespace {

class HandleOutput final : public TextOutput {
 public:
  explicit HandleOutput(HANDLE h) : handle_(h) {}

  bool is_console() const override {
    DWORD mode = 0;
    return GetConsoleMode(handle_, &mode) != 0;
  }

  void write_console(std::u16string_view text) override {
    while (!text.empty()) {
      // Older consoles refuse very long single writes.
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 16 * 1024));
      DWORD written = 0;
      // Text is counted in UTF-16 units and sent in chunks of 16384. A failed write or one that
      // takes nothing ends the loop, so a console that accepts nothing cannot keep it spinning.
      if (!WriteConsoleW(handle_, reinterpret_cast<const wchar_t*>(text.data()), chunk, &written, nullptr) || written == 0) return;
      text.remove_prefix(written);
    }
  }

  void write_bytes(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD written = 0;
      if (!WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return;
      bytes.remove_prefix(written);
    }
  }

 private:
  HANDLE handle_;
};

void write_handle(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  // With no handle, as in a process without a console or redirection, the text is dropped without
  // a report.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  HandleOutput output(h);
  write_text(output, text);
}

}  // namespace

// Only a console changes mode: the flag makes it interpret escape sequences. A pipe or file fails
// GetConsoleMode and is left as it is.
void enable_console_colors() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode))
    SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void write_stdout(std::string_view bytes) { write_handle(STD_OUTPUT_HANDLE, bytes); }
void write_stderr(std::string_view bytes) { write_handle(STD_ERROR_HANDLE, bytes); }

}  // namespace kestrum::platform
