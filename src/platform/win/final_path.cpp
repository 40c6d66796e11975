#include "platform/final_path.h"

#include <windows.h>

#include <string>
#include <vector>

namespace kestrum::platform {

namespace {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// "\\?\C:\x" -> "C:\x", "\\?\UNC\server\share" -> "\\server\share".
std::wstring without_device_prefix(std::wstring name) {
  if (name.rfind(LR"(\\?\UNC\)", 0) == 0) return L"\\" + name.substr(7);
  if (name.rfind(LR"(\\?\)", 0) == 0) return name.substr(4);
  return name;
}

// The handles of one open, closed together unless kept.
struct Handles {
  std::vector<HANDLE> all;
  ~Handles() {
    for (HANDLE h : all) CloseHandle(h);
  }
};

// No delete sharing: while held, the object keeps its name, and nobody can
// open it to rename or delete it. The sharing is enforced only for a handle
// with data access, hence FILE_READ_DATA (a folder's listing).
std::error_code open_held(const std::filesystem::path& path, Handles& held) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  held.all.push_back(h);
  return {};
}

std::error_code final_name(HANDLE h, std::filesystem::path& out) {
  std::wstring name(MAX_PATH, L'\0');
  DWORD len = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (len >= name.size()) {
    name.resize(len);
    len = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  if (len >= name.size()) return {ERROR_BUFFER_OVERFLOW, std::system_category()};
  if (len == 0) return last_error();
  name.resize(len);
  out = without_device_prefix(std::move(name));
  return {};
}

bool same_name(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_within(a, b) && path_within(b, a);
}

// Something on the way moved while it was being held.
std::error_code moved() { return {ERROR_FILE_INVALID, std::system_category()}; }

}  // namespace

void OpenedPath::close() {
  for (std::intptr_t folder : folders_) CloseHandle(reinterpret_cast<HANDLE>(folder));
  folders_.clear();
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

std::error_code OpenedPath::open(const std::filesystem::path& path) {
  Handles held;
  if (std::error_code ec = open_held(path, held)) return ec;
  const HANDLE object = held.all.front();
  std::filesystem::path final;
  BY_HANDLE_FILE_INFORMATION info{};
  if (std::error_code ec = final_name(object, final)) return ec;
  if (!GetFileInformationByHandle(object, &info)) return last_error();

  // Every folder between the root and the object, from the top down; each
  // must be the folder the object's name runs through.
  std::filesystem::path folder = final.root_path();
  const std::filesystem::path below_root = final.relative_path();
  for (auto part = below_root.begin(); part != below_root.end();) {
    const std::filesystem::path name = *part;
    if (++part == below_root.end()) break;  // the object itself
    if (name.empty()) continue;
    folder /= name;
    if (std::error_code ec = open_held(folder, held)) return ec;
    std::filesystem::path folder_final;
    if (std::error_code ec = final_name(held.all.back(), folder_final)) return ec;
    if (!same_name(folder_final, folder)) return moved();
  }
  // Read again on the object's handle once its way is held: it may have
  // been moved (with a folder above it) before that.
  std::filesystem::path again;
  if (std::error_code ec = final_name(object, again)) return ec;
  if (!same_name(again, final)) return moved();

  close();
  handle_ = reinterpret_cast<std::intptr_t>(object);
  for (std::size_t i = 1; i < held.all.size(); ++i) folders_.push_back(reinterpret_cast<std::intptr_t>(held.all[i]));
  held.all.clear();
  final_ = std::move(final);
  directory_ = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return {};
}

std::filesystem::path OpenedPath::name_for_child() const { return final_; }

bool same_path_part(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring x = a.wstring();
  const std::wstring y = b.wstring();
  return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace kestrum::platform
