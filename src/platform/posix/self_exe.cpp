/*
 * Finds the running executable through the /proc/self/exe link and reads files at absolute
 * offsets. ReadAtFile holds one descriptor. open replaces any earlier descriptor, size and
 * read_exact_at work on it through fstat and pread, and the destructor closes it.
 */
#include "platform/self_exe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrum::platform {

namespace {
std::error_code errno_error(int e) { return {e, std::system_category()}; }
}  // namespace

std::optional<std::filesystem::path> current_exe_path() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

ReadAtFile::~ReadAtFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// The new file is opened before the old descriptor is closed, so a failed open leaves the earlier
// file in use.
std::error_code ReadAtFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = fd;
  return {};
}

std::error_code ReadAtFile::size(std::uint64_t& out) const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return errno_error(errno);
  out = static_cast<std::uint64_t>(st.st_size);
  return {};
}

std::error_code ReadAtFile::read_exact_at(std::uint64_t offset, std::span<char> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(static_cast<int>(handle_), out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    // Reaching end of file before the span is full is reported as EIO, so success means every
    // requested byte was read.
    if (n == 0) return errno_error(EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kestrum::platform
