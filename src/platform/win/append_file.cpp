#include "platform/append_file.h"

#include <windows.h>

namespace kestrum::platform {

namespace {
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

std::error_code AppendFile::open(const std::filesystem::path& path) {
  close();
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every WriteFile goes to the
  // current end of file atomically, also against other processes.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {static_cast<int>(GetLastError()), std::system_category()};
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return {};
}

std::error_code AppendFile::append(std::string_view bytes) {
  DWORD written = 0;
  if (!WriteFile(as_handle(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
    return {static_cast<int>(GetLastError()), std::system_category()};
  if (written != bytes.size()) return std::make_error_code(std::errc::no_space_on_device);
  return {};
}

void AppendFile::close() {
  if (handle_ != -1) CloseHandle(as_handle(handle_));
  handle_ = -1;
}

}  // namespace kestrum::platform
