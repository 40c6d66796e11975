#include "platform/dir_security.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "platform/posix/owner.h"

namespace kestrum::platform {

bool posix::trusted_uid(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

namespace {

std::error_code last_errno() { return {errno, std::system_category()}; }

bool grants_users(std::wstring_view sddl) { return sddl.find(L";;;BU)") != std::wstring_view::npos; }

mode_t protected_mode(bool dir, bool users) {
  mode_t mode = dir ? 0700 : 0600;
  if (users) mode |= dir ? 0055 : 0044;
  return mode;
}

std::error_code apply(const std::filesystem::path& path, bool users) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_errno();
  if (S_ISLNK(st.st_mode)) return {ELOOP, std::system_category()};  // never followed
  if (::geteuid() == 0 && st.st_uid != 0 && ::lchown(path.c_str(), 0, static_cast<gid_t>(-1)) != 0)
    return last_errno();
  return ::chmod(path.c_str(), protected_mode(S_ISDIR(st.st_mode), users)) == 0 ? std::error_code{} : last_errno();
}

}  // namespace

std::error_code protect_path(const std::filesystem::path& path, std::wstring_view sddl) {
  return apply(path, grants_users(sddl));
}

std::error_code has_protection(const std::filesystem::path& path, std::wstring_view sddl, bool& out) {
  out = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_errno();
  if (S_ISLNK(st.st_mode) || (::geteuid() == 0 && st.st_uid != 0)) return {};
  out = (st.st_mode & 07777) == protected_mode(S_ISDIR(st.st_mode), grants_users(sddl));
  return {};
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

using posix::trusted_uid;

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

namespace {

// lstat of the path itself; `st` is left as it was when nothing is there.
std::error_code facts_of(const std::filesystem::path& path, PathFacts& out, struct stat& st) {
  out = {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::error_code{} : last_errno();
  out.exists = true;
  out.link = S_ISLNK(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  out.trusted_owner = trusted_uid(st.st_uid);
  out.owner = owner_name(st.st_uid);
  return {};
}

// What the inspection saw, to know it again after the rename: the kind and
// owner too, so that even a reused inode number cannot pass for it.
struct Identity {
  dev_t device;
  ino_t inode;
  mode_t kind;
  uid_t owner;

  explicit Identity(const struct stat& st)
      : device(st.st_dev), inode(st.st_ino), kind(st.st_mode & S_IFMT), owner(st.st_uid) {}
  bool is(const struct stat& st) const {
    return st.st_dev == device && st.st_ino == inode && (st.st_mode & S_IFMT) == kind && st.st_uid == owner;
  }
};

// Why something else than the held object was moved and is still aside.
class NotPutBackCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "held move"; }
  std::string message(int) const override {
    return "something else had taken its place, was moved instead and could not be put back";
  }
};

std::error_code not_put_back() {
  static const NotPutBackCategory category;
  return {1, category};
}

}  // namespace

std::error_code inspect_path(const std::filesystem::path& path, PathFacts& out) {
  struct stat st {};
  return facts_of(path, out, st);
}

std::error_code move_aside(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return last_errno();
}

std::error_code hold_path(const std::filesystem::path& path, HeldPath& out) {
  out = {.path = path};
  struct stat st {};
  if (std::error_code ec = facts_of(path, out.facts, st)) return ec;
  if (out.facts.exists) out.hold = std::make_shared<Identity>(st);
  return {};
}

std::error_code move_held_aside(const HeldPath& held, const std::filesystem::path& to) {
  const std::error_code gone = std::make_error_code(std::errc::no_such_file_or_directory);
  if (!held.hold) return gone;
  // There is no renaming by descriptor here: the name is renamed, and what
  // it took is checked afterwards.
  if (std::error_code ec = move_aside(held.path, to)) return ec == std::errc::no_such_file_or_directory ? gone : ec;
  struct stat st {};
  if (::lstat(to.c_str(), &st) != 0) return gone;  // already moved on from there: nothing to put back
  if (static_cast<const Identity*>(held.hold.get())->is(st)) return {};
  // Not what was inspected: another take moved that aside and made the
  // folder anew in the meantime. Its folder goes back where it was.
  if (move_aside(to, held.path)) return not_put_back();
  return gone;
}

std::shared_ptr<void> order_takes(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                  std::chrono::milliseconds poll) {
  // A take lasts milliseconds; past the limit the take goes on unordered,
  // its check after the move still keeping it right.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto fd = std::make_shared<Fd>(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd->get() < 0) return nullptr;  // no folder above yet: nothing there to move
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return fd;  // released with the descriptor
    if (errno != EWOULDBLOCK && errno != EINTR) return nullptr;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(poll);
  }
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
