#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/owner.h"

namespace kestrum::platform {

namespace {

// What the open handle holds, or why it is not used.
std::error_code check_opened(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {errno, std::system_category()};
  if (!S_ISREG(st.st_mode)) return AppendRefusal::not_regular_file;
  if (!posix::trusted_uid(st.st_uid)) return AppendRefusal::untrusted_owner;
  if (st.st_nlink > 1) return AppendRefusal::other_names;
  return {};
}

}  // namespace

std::error_code AppendFile::open(const std::filesystem::path& path) {
  close();
  // Non-blocking for the open only: a FIFO at the name would otherwise wait
  // for a reader for ever.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return AppendRefusal::link;
    // A folder, or a FIFO without a reader.
    if (error == EISDIR || error == ENXIO) return AppendRefusal::not_regular_file;
    return {error, std::system_category()};
  }
  std::error_code ec = check_opened(fd);
  if (!ec && ::fcntl(fd, F_SETFL, O_APPEND) != 0) ec = {errno, std::system_category()};
  if (ec) {
    ::close(fd);
    return ec;
  }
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
