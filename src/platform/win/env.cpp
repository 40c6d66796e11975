/*
 * Reads one environment variable through the wide-character API, telling an unset variable
 * (nullopt) from a set but empty one (empty string), and converts the value back strictly.
 */
#include "platform/env.h"

#include <windows.h>

#include "platform/win/wide.h"

namespace kestrum::platform {

std::optional<std::string> get_env(std::string_view name) {
  const std::wstring wname = win::to_wide(name);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    // A set, empty variable also reports 0, but without an error.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The size from the first call counts the terminating null; the second call returns the length
  // without it, and resize trims to that.
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return win::from_wide_strict(value);
}

}  // namespace kestrum::platform
