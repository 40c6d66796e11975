#include "platform/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kestrum::platform {

std::error_code AppendFile::open(const std::filesystem::path& path) {
  close();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return {errno, std::system_category()};
  handle_ = fd;
  return {};
}

std::error_code AppendFile::append(std::string_view bytes) {
  // O_APPEND makes each write land whole at the current end of the file.
  while (true) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n >= 0) {
      if (static_cast<std::size_t>(n) == bytes.size()) return {};
      return std::make_error_code(std::errc::no_space_on_device);
    }
    if (errno != EINTR) return {errno, std::system_category()};
  }
}

void AppendFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace kestrum::platform
