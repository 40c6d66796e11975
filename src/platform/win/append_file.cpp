#include "platform/append_file.h"

#include <windows.h>

#include <string>

#include "platform/win/owner.h"

namespace kestrum::platform {

namespace {
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// What the open handle holds, or why it is not used.
std::error_code check_opened(HANDLE h) {
  if (GetFileType(h) != FILE_TYPE_DISK) return AppendRefusal::not_regular_file;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return last_error();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return AppendRefusal::link;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return AppendRefusal::not_regular_file;
  bool trusted = false;
  std::string owner;
  if (std::error_code ec = win::handle_owner(h, trusted, owner)) return ec;
  if (!trusted) return AppendRefusal::untrusted_owner;
  if (info.nNumberOfLinks > 1) return AppendRefusal::other_names;
  return {};
}

}  // namespace

std::error_code AppendFile::open(const std::filesystem::path& path) {
  close();
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every WriteFile goes to the
  // current end of file atomically, also against other processes. The
  // reparse flag opens a link or junction itself, so its target is never
  // written.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A folder at the name cannot be opened as a file; a file this process
    // may not write (a standard user's console and the services' log) is
    // simply not written.
    const DWORD attributes = code == ERROR_ACCESS_DENIED ? GetFileAttributesW(path.c_str()) : INVALID_FILE_ATTRIBUTES;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return AppendRefusal::link;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return AppendRefusal::not_regular_file;
    return {static_cast<int>(code), std::system_category()};
  }
  if (std::error_code ec = check_opened(h)) {
    CloseHandle(h);
    return ec;
  }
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
