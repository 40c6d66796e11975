#include "platform/final_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kestrum::platform {

void OpenedPath::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::error_code OpenedPath::open(const std::filesystem::path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {errno, std::system_category()};
  const int fd = ::open(resolved, O_PATH | O_CLOEXEC);
  if (fd < 0) return {errno, std::system_category()};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int saved = errno;
    ::close(fd);
    return {saved, std::system_category()};
  }
  close();
  handle_ = fd;
  final_ = resolved;
  directory_ = S_ISDIR(st.st_mode);
  return {};
}

bool same_path_part(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }

}  // namespace kestrum::platform
