/*
 * Wraps POSIX descriptors for whole-file reads, tail reads, positioned reads and durable writes.
 * Most writers create their file with O_EXCL, write through write_all, then fsync and close
 * through Fd::close so that a deferred write error is still reported. When a step fails they
 * unlink what they made. replace_file and rename_replacing also fsync the parent directory after
 * the rename so the new name is kept. The helpers retry reads and writes that a signal interrupts
 * (EINTR), and Fd closes its descriptor at scope exit unless close() already released it.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace kestrum::platform {

namespace {

// Must run before any other call that could overwrite errno.
std::error_code last_errno() { return {errno, std::system_category()}; }

// Owns one descriptor; a negative value means none is held.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // close() reports the last deferred write error on some file systems.
  std::error_code close() {
    // The descriptor is marked released before ::close, so the destructor never closes it a second
    // time, even when ::close fails.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_errno();
  }

 private:
  int fd_;
};

// Loops because ::write may accept only part of the buffer. Any error other than EINTR stops with
// bytes still unwritten. Empty input succeeds without a call.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Keeps the temporary file in the same directory so the later rename stays on one file system. For
// example, "/etc/app.conf" becomes "/etc/.app.conf.<pid>-<salt>-<n>.tmp". The pid, a random
// per-process salt and a rising counter keep names apart between processes and between calls.
std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  auto name = fmt::format(".{}.{}-{}-{}.tmp", path.filename().string(), ::getpid(), salt,
                          counter.fetch_add(1));
  return path.parent_path() / name;
}

// Up to the end of the file; a file that grows beyond `max_bytes` while it
// is read is refused.
std::error_code read_all(int fd, std::string& out, std::uint64_t max_bytes) {
  // Because out is cleared first, it may hold part of the file when an error is returned.
  out.clear();
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno();
    }
    if (n == 0) return {};
    // The check runs before appending. With max_bytes 100 and 90 bytes held, a read of 20 refuses
    // the file, while a file of exactly 100 bytes is accepted.
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) return FileRefusal::too_large;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

FileReader::~FileReader() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

// On failure, any previously opened file stays open and in use. On success it is closed and
// replaced.
std::error_code FileReader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_errno();
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = fd;
  return {};
}

// Makes a single ::read, so read may come back below size before end of file. A result of 0 with
// no error means end of file or size 0.
std::error_code FileReader::read(char* buffer, std::size_t size, std::size_t& read) {
  read = 0;
  while (true) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) {
      read = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR) return last_errno();
  }
}

// Refuses offsets past the current size. An offset equal to the size is allowed: a 10-byte file
// accepts 10 and refuses 11.
std::error_code FileReader::seek(std::uint64_t offset) {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return last_errno();
  if (offset > static_cast<std::uint64_t>(st.st_size)) return std::make_error_code(std::errc::invalid_seek);
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) return last_errno();
  return {};
}

// Loops over ::pread until size bytes arrive or end of file is reached. pread leaves the
// descriptor's position alone, so this can be mixed with read(). On error, read still counts the
// bytes filled before it.
std::error_code FileReader::read_at(std::uint64_t offset, char* buffer, std::size_t size, std::size_t& read) {
  read = 0;
  while (read < size) {
    const ssize_t n = ::pread(static_cast<int>(handle_), buffer + read, size - read,
                              static_cast<off_t>(offset + read));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno();
    }
    read += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code FileReader::identity(std::string& out) {
  const int fd = static_cast<int>(handle_);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_errno();
  // Gives device and inode in hex; for example, device 0x803 and inode 0x1a2b give "803:1a2b".
  out = fmt::format("{:x}:{:x}", static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
#ifdef STATX_BTIME
  // Where the file system keeps a birth time; an inode number is often given
  // again to the next file made after one was deleted.
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0)
    out += fmt::format("@{}.{:09}", sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
#endif
  return {};
}

// File type and size are checked on the opened descriptor, so they describe the file that is read.
// Directories give EISDIR and other non-regular files give not_regular_file.
std::error_code read_regular_file(const std::filesystem::path& path, std::string& out, std::uint64_t max_bytes) {
  // Non-blocking open: a FIFO would otherwise wait for a writer for ever.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return last_errno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_errno();
  if (S_ISDIR(st.st_mode)) return {EISDIR, std::system_category()};
  if (!S_ISREG(st.st_mode)) return FileRefusal::not_regular_file;
  // Oversized files are refused before any read. read_all checks again in case the file grows in
  // the meantime.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return FileRefusal::too_large;
  return read_all(fd.get(), out, max_bytes);
}

// Readers see either the old content or all of the new, because the data reaches path only through
// the final rename. The third parameter is not used here.
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes, std::wstring_view) {
  const std::filesystem::path temp = temporary_sibling(path);
  // A replaced file keeps its permission bits: it may hold a credential.
  mode_t mode = 0666;
  struct stat existing {};
  // Only an existing regular file passes on its bits. Otherwise the file gets 0666 less the umask.
  const bool keep_mode = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  if (keep_mode) mode = existing.st_mode & 07777;

  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return last_errno();
  std::error_code ec = write_all(fd.get(), bytes);
  // Applied again because open's mode was reduced by the umask. For example, an existing 0664 file
  // under umask 022 would otherwise become 0644.
  if (!ec && keep_mode && ::fchmod(fd.get(), mode) != 0) ec = last_errno();
  if (!ec && ::fsync(fd.get()) != 0) ec = last_errno();
  // The close error is used only when no earlier step failed, so the first failure is the one
  // returned.
  if (const std::error_code close_ec = fd.close(); !ec) ec = close_ec;
  if (!ec && ::rename(temp.c_str(), path.c_str()) != 0) ec = last_errno();
  // Rename is the last step, so on any failure path keeps its old content and only the temporary
  // file is removed.
  if (ec) {
    ::unlink(temp.c_str());
    return ec;
  }
  // Make the rename itself durable.
  const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Failure here is ignored, because the replacement has already taken effect.
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

// Fails with EEXIST if path exists and does not follow a final symbolic link. The file is made
// 0600 less the umask. Data is not fsynced.
std::error_code create_new_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return last_errno();
  std::error_code ec = write_all(fd.get(), bytes);
  if (const std::error_code close_ec = fd.close(); !ec) ec = close_ec;
  if (ec) ::unlink(path.c_str());
  return ec;
}

}  // namespace kestrum::platform

namespace kestrum::platform {

NewFile::~NewFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// A NewFile is used in order: create, any number of write calls, then finish. create needs a name
// that is not yet taken.
std::error_code NewFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return last_errno();
  handle_ = fd;
  return {};
}

std::error_code NewFile::write(std::string_view bytes) { return write_all(static_cast<int>(handle_), bytes); }

std::error_code NewFile::finish() {
  // Handing the descriptor to Fd and setting -1 stops the destructor from closing it again.
  Fd fd(static_cast<int>(handle_));
  handle_ = -1;
  std::error_code ec;
  if (::fsync(fd.get()) != 0) ec = last_errno();
  if (const std::error_code close_ec = fd.close(); !ec) ec = close_ec;
  return ec;
}


}  // namespace kestrum::platform

namespace kestrum::platform {

// Keeps at most the last max_bytes bytes. For a 300-byte file and max_bytes 100, it seeks to 200
// and reads 100 bytes. A smaller file is read whole.
std::error_code read_file_tail(const std::filesystem::path& path, std::uint64_t max_bytes, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_errno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_errno();
  const auto total = static_cast<std::uint64_t>(st.st_size);
  if (total > max_bytes && ::lseek(fd.get(), static_cast<off_t>(total - max_bytes), SEEK_SET) < 0) return last_errno();
  out.clear();
  char buffer[64 * 1024];
  while (out.size() < max_bytes) {
    // Each read asks only for what remains below max_bytes, so out never exceeds it, even if the
    // file grows.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, max_bytes - out.size()));
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno();
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return last_errno();
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return last_errno();
  // Nothing is removed when the name was taken: that file is not ours.
  Fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (target.get() < 0) return last_errno();
  std::error_code ec;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_errno();
      break;
    }
    if (n == 0) break;
    if ((ec = write_all(target.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))) break;
  }
  // Permission bits are copied only after the data, so the target stays 0600 while it is partly
  // written.
  if (!ec && ::fchmod(target.get(), st.st_mode & 07777) != 0) ec = last_errno();
  if (!ec && ::fsync(target.get()) != 0) ec = last_errno();
  if (const std::error_code close_ec = target.close(); !ec) ec = close_ec;
  if (ec) ::unlink(to.c_str());
  return ec;
}

// rename atomically replaces an existing to. The directory fsync afterwards is best effort and its
// failure is not reported.
std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_errno();
  const std::filesystem::path dir = to.parent_path().empty() ? "." : to.parent_path();
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

}  // namespace kestrum::platform
