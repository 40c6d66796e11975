/*
 * Reads the calling thread's last Windows error and turns system error codes into text with the
 * code appended. Codes from other categories keep their own message.
 */
#include "platform/system_error.h"

#include <windows.h>

#include <fmt/format.h>

#include "platform/win/wide.h"

namespace kestrum::platform {

std::error_code last_system_error() {
  return {static_cast<int>(GetLastError()), std::system_category()};
}

std::string system_error_text(const std::error_code& ec) {
  // Codes outside the system category return their message unchanged, with no "os error" suffix.
  if (ec.category() != std::system_category()) return ec.message();
  wchar_t* buffer = nullptr;
  const DWORD len = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(ec.value()), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (len != 0 && buffer != nullptr) {
    text = win::from_wide({buffer, len});
    LocalFree(buffer);
    // Only line breaks and spaces are trimmed, so a trailing full stop stays.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
  } else {
    // Used when the system has no text for the code. For example, 123456 gives "Unknown error
    // 123456 (os error 123456)".
    text = fmt::format("Unknown error {}", ec.value());
  }
  // For example, code 5 gives "Access is denied. (os error 5)".
  return fmt::format("{} (os error {})", text, ec.value());
}

}  // namespace kestrum::platform
