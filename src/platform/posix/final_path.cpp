/*
 * Opens a path with O_PATH and records the name the kernel reports for that descriptor through
 * /proc/self/fd, plus whether it is a directory. open replaces the held descriptor only after the
 * new one is fully examined; close releases it.
 */
#include "platform/final_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace kestrum::platform {

namespace {

std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

void OpenedPath::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::error_code OpenedPath::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return {errno, std::system_category()};
  // Named from the descriptor, not from the path: the path may lead
  // elsewhere by now.
  char name[PATH_MAX];
  const ssize_t len = ::readlink(fd_link(fd).c_str(), name, sizeof name);
  struct stat st {};
  // readlink adds no terminator, so a result that fills the whole buffer may be truncated and is
  // refused with ENAMETOOLONG.
  if (len <= 0 || static_cast<std::size_t>(len) >= sizeof name || ::fstat(fd, &st) != 0) {
    const int saved = len >= static_cast<ssize_t>(sizeof name) ? ENAMETOOLONG : errno;
    ::close(fd);
    return {saved, std::system_category()};
  }
  close();
  handle_ = fd;
  final_ = std::string(name, static_cast<std::size_t>(len));
  directory_ = S_ISDIR(st.st_mode);
  return {};
}

std::filesystem::path OpenedPath::name_for_child() const {
  // Uses the pid instead of "self", so the name still leads to this descriptor when another
  // process resolves it.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(handle_);
}

bool same_path_part(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }

}  // namespace kestrum::platform
