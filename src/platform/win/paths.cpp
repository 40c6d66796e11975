/*
 * Gives fixed data and install folders, and asks the system for its own program folder with a
 * fixed fallback.
 */
#include "platform/paths.h"

#include <windows.h>

namespace kestrum::platform {

std::filesystem::path data_dir() { return LR"(C:\ProgramData\Kestrum)"; }

std::filesystem::path install_dir() { return LR"(C:\Program Files\Kestrum)"; }

std::filesystem::path system_programs_dir() {
  wchar_t buffer[MAX_PATH + 1];
  const UINT len = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  // A length over MAX_PATH is the size the call needed, not a filled buffer.
  if (len == 0 || len > MAX_PATH) return LR"(C:\Windows\System32)";
  return std::filesystem::path(std::wstring(buffer, len));
}

}  // namespace kestrum::platform
