/*
 * Converts between UTF-8 and UTF-16 with the system's conversion calls, each in two passes. The
 * first pass measures and the second writes into a string of exactly that size. from_wide and
 * from_wide_strict share convert and differ only in whether invalid UTF-16 counts as an error.
 */
#include "platform/win/wide.h"

#include <windows.h>

namespace kestrum::platform::win {

std::wstring to_wide(std::string_view utf8) {
  // Empty input returns early, because the measuring call reports failure for a zero length.
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

static std::string convert(std::wstring_view utf16, DWORD flags, bool& ok) {
  ok = true;
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, flags, utf16.data(), static_cast<int>(utf16.size()),
                                    nullptr, 0, nullptr, nullptr);
  // A zero from the measuring call is a failure. With WC_ERR_INVALID_CHARS that includes unpaired
  // surrogates, and ok becomes false.
  if (n == 0) {
    ok = false;
    return {};
  }
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, flags, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string from_wide(std::wstring_view utf16) {
  bool ok = false;
  // The ok flag is ignored here, so a failure yields an empty string.
  return convert(utf16, 0, ok);
}

std::optional<std::string> from_wide_strict(std::wstring_view utf16) {
  bool ok = false;
  std::string out = convert(utf16, WC_ERR_INVALID_CHARS, ok);
  // Empty text converts with ok true, so it gives an empty string, not nothing.
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace kestrum::platform::win
