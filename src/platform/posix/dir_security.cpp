#include "platform/dir_security.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/file_io.h"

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
  if (::mkdir(folder.c_str(), 0700) != 0) return last_errno();
  return protect_path(folder, sddl);
}

namespace {

bool trusted_uid(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string owner_name(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return fmt::format("{} (uid {})", found->pw_name, uid);
  return fmt::format("uid {}", uid);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::error_code inspect_path(const std::filesystem::path& path, PathFacts& out) {
  out = {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::error_code{} : last_errno();
  out.exists = true;
  out.link = S_ISLNK(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  out.trusted_owner = trusted_uid(st.st_uid);
  out.owner = owner_name(st.st_uid);
  return {};
}

std::error_code move_aside(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return last_errno();
}

std::error_code read_owned_file(const std::filesystem::path& path, std::uint64_t max_bytes, Vouch vouch,
                                OwnedRead& out) {
  out = {};
  // An empty owner: a link or junction.
  const auto refuse = [&out](const std::filesystem::path& p, std::string owner) {
    out.refused = p;
    out.refused_link = owner.empty();
    out.refused_owner = std::move(owner);
    return std::error_code{};
  };
  // Each folder is opened in the one held before it and never through a
  // link, so the folders checked are those the file is opened in.
  std::vector<Fd> held;
  int at = AT_FDCWD;
  std::filesystem::path file = path;
  std::filesystem::path walked;
  if (vouch == Vouch::FileAndFolders) {
    const std::vector<std::filesystem::path> parts(path.begin(), path.end());
    if (parts.empty()) return {ENOENT, std::system_category()};
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      walked /= parts[i];
      const int fd = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        const std::error_code failed = last_errno();
        struct stat link {};
        if (::fstatat(at, parts[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
          return refuse(walked, std::string());
        out.missing = failed.value() == ENOENT;
        return failed;
      }
      held.emplace_back(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) return last_errno();
      if (!trusted_uid(st.st_uid)) return refuse(walked, owner_name(st.st_uid));
      at = fd;
    }
    file = parts.back();
    walked /= parts.back();
  } else {
    walked = path;
  }
  // Non-blocking: a FIFO would otherwise wait for a writer for ever.
  Fd fd(::openat(at, file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return refuse(walked, std::string());
    out.missing = errno == ENOENT;
    return last_errno();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_errno();
  if (!trusted_uid(st.st_uid)) return refuse(walked, owner_name(st.st_uid));
  if (S_ISDIR(st.st_mode)) return {EISDIR, std::system_category()};
  if (!S_ISREG(st.st_mode)) return FileRefusal::not_regular_file;
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return FileRefusal::too_large;
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno();
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) return FileRefusal::too_large;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  out.bytes = std::move(bytes);
  out.trusted = true;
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
