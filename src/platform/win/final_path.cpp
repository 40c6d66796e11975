#include "platform/final_path.h"

#include <windows.h>

#include <string>

namespace kestrum::platform {

namespace {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// "\\?\C:\x" -> "C:\x", "\\?\UNC\server\share" -> "\\server\share".
std::wstring without_device_prefix(std::wstring name) {
  if (name.rfind(LR"(\\?\UNC\)", 0) == 0) return L"\\" + name.substr(7);
  if (name.rfind(LR"(\\?\)", 0) == 0) return name.substr(4);
  return name;
}

}  // namespace

void OpenedPath::close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

std::error_code OpenedPath::open(const std::filesystem::path& path) {
  // No delete sharing: while held, the object keeps its name. The sharing is
  // enforced only for a handle with data access, hence FILE_READ_DATA (a
  // folder's listing).
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  std::wstring name(MAX_PATH, L'\0');
  DWORD len = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (len >= name.size()) {
    name.resize(len);
    len = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (len == 0 || len >= name.size() || !GetFileInformationByHandle(h, &info)) {
    const std::error_code ec = len >= name.size() ? std::error_code(ERROR_BUFFER_OVERFLOW, std::system_category())
                                                  : last_error();
    CloseHandle(h);
    return ec;
  }
  name.resize(len);
  close();
  handle_ = reinterpret_cast<std::intptr_t>(h);
  final_ = without_device_prefix(std::move(name));
  directory_ = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return {};
}

bool same_path_part(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring x = a.wstring();
  const std::wstring y = b.wstring();
  return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace kestrum::platform
