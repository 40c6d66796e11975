#include "platform/dir_security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace kestrum::platform {

namespace {

std::error_code last_errno() { return {errno, std::system_category()}; }

bool grants_users(std::wstring_view sddl) { return sddl.find(L";;;BU)") != std::wstring_view::npos; }

std::error_code apply(const std::filesystem::path& path, bool users) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_errno();
  if (S_ISLNK(st.st_mode)) return {ELOOP, std::system_category()};  // never followed
  if (::geteuid() == 0 && st.st_uid != 0 && ::lchown(path.c_str(), 0, static_cast<gid_t>(-1)) != 0)
    return last_errno();
  const bool dir = S_ISDIR(st.st_mode);
  mode_t mode = dir ? 0700 : 0600;
  if (users) mode |= dir ? 0055 : 0044;
  return ::chmod(path.c_str(), mode) == 0 ? std::error_code{} : last_errno();
}

}  // namespace

std::error_code protect_path(const std::filesystem::path& path, std::wstring_view sddl) {
  return apply(path, grants_users(sddl));
}

std::error_code protect_tree(const std::filesystem::path& folder, std::wstring_view sddl) {
  const bool users = grants_users(sddl);
  if (std::error_code ec = apply(folder, users)) return ec;
  std::error_code first;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (std::error_code entry = apply(it->path(), users); entry && !first) first = entry;
  return first ? first : ec;
}

std::error_code create_protected_folder(const std::filesystem::path& folder, std::wstring_view sddl) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return ec;
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno == EEXIST && std::filesystem::is_directory(folder, ec)) return {};
    return last_errno();
  }
  return protect_path(folder, sddl);
}

std::error_code owned_by_trusted(const std::filesystem::path& path, bool& trusted) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_errno();
  trusted = st.st_uid == 0 || st.st_uid == ::geteuid();
  return {};
}

std::error_code security_text(const std::filesystem::path& path, std::string& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_errno();
  out = fmt::format("O:{}M:{:o}", st.st_uid, st.st_mode & 07777);
  return {};
}

bool process_is_elevated() { return ::geteuid() == 0; }

}  // namespace kestrum::platform
