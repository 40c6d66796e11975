/*
 * Implements the Windows side of the file layer: bounded whole-file and tail reads, a positioned
 * reader with a stable file identity, and writes that never open an existing name. Each open goes
 * through CreateFileW, and failures come back as std::error_code built from the thread's last
 * error rather than as exceptions. FileHandle closes scoped handles while keeping the last error
 * as it was. replace_file writes a uniquely named temporary beside the target, flushes and closes
 * it, then moves it over the target. create_new_file and copy_to_new_file create only names that
 * did not exist, and remove what they created if a later step fails.
 */
#include "platform/file_io.h"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <random>

#include <fmt/format.h>

#include "platform/win/wide.h"

namespace kestrum::platform {

namespace {

// Wraps the calling thread's last Win32 error, so it must run before any other call can overwrite
// that error.
std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// Owns one handle from CreateFileW, with INVALID_HANDLE_VALUE marking it empty; that is also what
// a failed CreateFileW returns, so a failed open yields an empty owner that valid() reports.
class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() {
    if (valid()) {
      // Restores the thread's last error after the close, so closing in a destructor never changes
      // what a later GetLastError reports.
      const DWORD saved = GetLastError();
      CloseHandle(h_);
      SetLastError(saved);
    }
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  // Closes explicitly so the result can be reported, which the destructor can't do. The handle is
  // marked empty first, so the destructor never closes it a second time, even when CloseHandle
  // fails.
  std::error_code close() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) ? std::error_code{} : last_error();
  }

 private:
  HANDLE h_;
};

// Builds a dot-prefixed name in the same folder as path, so the later move is a rename within that
// folder. For pid 1234 on the first call it gives dir\.name.1234-<salt>-0.tmp. The process id, a
// per-run random salt and an atomic counter keep names apart across processes, runs and threads.
std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  // Drawn once per process on the first call; initialization of a static local is thread-safe.
  static const unsigned salt = std::random_device{}();
  std::wstring name = L".";
  name += path.filename().wstring();
  name += L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(salt) + L"-" +
          std::to_wstring(counter.fetch_add(1)) + L".tmp";
  return path.parent_path() / name;
}

// Up to the end of the file; a file that grows beyond `max_bytes` while it
// is read is refused.
std::error_code read_all(HANDLE file, std::string& out, std::uint64_t max_bytes) {
  out.clear();
  char buffer[64 * 1024];
  while (true) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) return last_error();
    // On a synchronous handle, a successful read of zero bytes is the end of the file.
    if (n == 0) return {};
    // The check runs before the append, so out never exceeds max_bytes. With a limit of 100 KiB, a
    // first 64 KiB chunk is kept and a second one refuses the file at 128 KiB.
    if (out.size() + n > max_bytes) return FileRefusal::too_large;
    out.append(buffer, n);
  }
}

}  // namespace

// Opens with every sharing mode, so other writers, renamers and deleters are not blocked. The size
// is checked before reading, and again inside read_all, which catches a file that grows during the
// read.
std::error_code read_regular_file(const std::filesystem::path& path, std::string& out, std::uint64_t max_bytes) {
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error();
  BY_HANDLE_FILE_INFORMATION info{};
  // Pipes, consoles and other non-disk handles are refused before any read, and so are folders.
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return FileRefusal::not_regular_file;
  // The two 32-bit halves form the 64-bit size; for example, high 1 and low 0 is 4 GiB.
  if ((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow) > max_bytes)
    return FileRefusal::too_large;
  return read_all(file.get(), out, max_bytes);
}

// handle_ stores the HANDLE as an integer, with -1 (the value of INVALID_HANDLE_VALUE) meaning
// none.
FileReader::~FileReader() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// A failed open leaves any handle already held untouched. Only on success is the old handle closed
// and replaced, so a reader can be reopened on another file.
std::error_code FileReader::open(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return {};
}

// Makes one ReadFile at the current pointer, which may return fewer bytes than asked; read set to
// 0 with no error means end of file. Requests are capped at 1 GiB so the size fits a DWORD.
std::error_code FileReader::read(char* buffer, std::size_t size, std::size_t& read) {
  DWORD n = 0;
  read = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, chunk, &n, nullptr)) return last_error();
  read = n;
  return {};
}

// An offset past the current size is refused with invalid_seek. The end itself is allowed, and the
// next read there returns 0 bytes.
std::error_code FileReader::seek(std::uint64_t offset) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return last_error();
  if (offset > static_cast<std::uint64_t>(size.QuadPart)) return std::make_error_code(std::errc::invalid_seek);
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) return last_error();
  return {};
}

// Fills buffer from offset, looping because a read may return less than asked, until it has size
// bytes, reaches the end or fails. read holds the bytes received even when an error is returned.
std::error_code FileReader::read_at(std::uint64_t offset, char* buffer, std::size_t size, std::size_t& read) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  read = 0;
  // A read at an offset moves the file pointer of a handle opened for
  // synchronous reads: it is put back for read() to go on where it was.
  LARGE_INTEGER zero{}, position{};
  if (!SetFilePointerEx(h, zero, &position, FILE_CURRENT)) return last_error();
  std::error_code failed;
  while (read < size) {
    OVERLAPPED at{};
    // Each pass reads at offset + read, split into OVERLAPPED's two 32-bit halves: 0x100000010
    // gives OffsetHigh 1 and Offset 0x10.
    const std::uint64_t from = offset + read;
    at.Offset = static_cast<DWORD>(from);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - read, 1u << 30));
    if (!ReadFile(h, buffer + read, chunk, &n, &at)) {
      // A read starting at or past the end fails with ERROR_HANDLE_EOF; that ends the loop as a
      // short read, not an error.
      if (GetLastError() != ERROR_HANDLE_EOF) failed = last_error();
      break;
    }
    if (n == 0) break;
    read += n;
  }
  // The pointer is restored even after a failed read. A failure to restore it is reported only
  // when the read itself had no error.
  if (!SetFilePointerEx(h, position, nullptr, FILE_BEGIN) && !failed) failed = last_error();
  return failed;
}

std::error_code FileReader::identity(std::string& out) {
  // The creation time is left out: Windows hands a new file the creation
  // time of one deleted under its name moments before, and Wine reports the
  // time of the last change as the creation time. An NTFS file id carries a
  // sequence number that changes when its record is used again; FILE_ID_INFO
  // holds ReFS's 128-bit ids whole.
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  FILE_ID_INFO id{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id)) {
    // Writes the volume serial in hex, a colon, then the 16 id bytes from last to first, so the
    // text reads as one 128-bit hex number.
    out = fmt::format("{:x}:", id.VolumeSerialNumber);
    for (int i = sizeof id.FileId.Identifier - 1; i >= 0; --i) out += fmt::format("{:02x}", id.FileId.Identifier[i]);
    return {};
  }
  // Used when the FileIdInfo query fails. The 64-bit index is zero-padded to 32 hex digits, so
  // both forms have the same width.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return last_error();
  const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out = fmt::format("{:x}:{:032x}", info.dwVolumeSerialNumber, index);
  return {};
}

namespace {

// Repeats WriteFile until every byte is written, at most 1 GiB per call so the count fits a DWORD.
// Empty input writes nothing and succeeds.
std::error_code write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return last_error();
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

// After the move, path holds either its old content or all of the new bytes. An empty sddl keeps
// default security; otherwise the converted descriptor is applied when the temporary is created.
// Any failure after the temporary exists deletes it.
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes, std::wstring_view sddl) {
  const std::filesystem::path temp = temporary_sibling(path);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!sddl.empty() && !ConvertStringSecurityDescriptorToSecurityDescriptorW(std::wstring(sddl).c_str(),
                                                                            SDDL_REVISION_1, &sd, nullptr))
    return last_error();
  // unique_ptr calls LocalFree only on a non-null pointer, so nothing is freed when sddl was
  // empty.
  const std::unique_ptr<void, decltype(&LocalFree)> sd_owner(sd, &LocalFree);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  // CREATE_NEW with no sharing means the temporary must not exist yet, and no one else can open it
  // while it is written.
  FileHandle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, sd != nullptr ? &attributes : nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error();
  std::error_code ec = write_all(file.get(), bytes);
  if (!ec && !FlushFileBuffers(file.get())) ec = last_error();
  // The close result counts only when nothing failed before it, so the first error is the one
  // reported.
  if (const std::error_code close_ec = file.close(); !ec) ec = close_ec;
  if (!ec && !MoveFileExW(temp.c_str(), path.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ec = last_error();
  if (ec) DeleteFileW(temp.c_str());
  return ec;
}

// Writes bytes to a file that must not exist yet, with no flush. A failed write or close deletes
// the partly written file.
std::error_code create_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // CREATE_NEW fails on any existing name, a planted link included.
  FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
  if (!file.valid()) return last_error();
  std::error_code ec = write_all(file.get(), bytes);
  if (const std::error_code close_ec = file.close(); !ec) ec = close_ec;
  if (ec) DeleteFileW(path.c_str());
  return ec;
}

}  // namespace kestrum::platform

namespace kestrum::platform {

// Closes an unfinished file without flushing. After finish() has run, handle_ is -1 and this does
// nothing.
NewFile::~NewFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::error_code NewFile::create(const std::filesystem::path& path) {
  // CREATE_NEW fails on any existing name, a link included, and never
  // follows one.
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return {};
}

// Uses the same chunked loop as write_all on the handle from create(), which must have succeeded
// first.
std::error_code NewFile::write(std::string_view bytes) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return last_error();
    bytes.remove_prefix(written);
  }
  return {};
}

// Ownership moves to a FileHandle and handle_ is cleared first, so the handle is closed exactly
// once whether the flush fails or not. A flush error takes precedence over a close error.
std::error_code NewFile::finish() {
  FileHandle file(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  std::error_code ec;
  if (!FlushFileBuffers(file.get())) ec = last_error();
  if (const std::error_code close_ec = file.close(); !ec) ec = close_ec;
  return ec;
}


}  // namespace kestrum::platform

namespace kestrum::platform {

// Reads at most max_bytes from the end. For a 1,000,000-byte file with a limit of 65,536, reading
// starts at 934,464. Bytes appended after the size was taken are read too, but out never exceeds
// the limit, and a limit of 0 gives an empty result.
std::error_code read_file_tail(const std::filesystem::path& path, std::uint64_t max_bytes, std::string& out) {
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return last_error();
  const auto total = static_cast<std::uint64_t>(size.QuadPart);
  LARGE_INTEGER start{};
  start.QuadPart = static_cast<LONGLONG>(total > max_bytes ? total - max_bytes : 0);
  if (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) return last_error();
  out.clear();
  char buffer[64 * 1024];
  while (out.size() < max_bytes) {
    DWORD n = 0;
    // want shrinks on the last pass, so the total stops exactly at max_bytes.
    const auto want = static_cast<DWORD>(std::min<std::uint64_t>(sizeof buffer, max_bytes - out.size()));
    if (!ReadFile(file.get(), buffer, want, &n, nullptr)) return last_error();
    if (n == 0) break;
    out.append(buffer, n);
  }
  return {};
}

// Copies in 1 MiB reads into a file that must not exist yet. The source is opened without write
// sharing, so no one can open it for writing during the copy.
std::error_code copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  FileHandle source(CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!source.valid()) return last_error();
  std::error_code ec;
  {
    NewFile target;
    // Nothing is removed when the name was taken: that file is not ours.
    if (std::error_code created = target.create(to)) return created;
    std::string buffer(1 << 20, '\0');
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(source.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
        ec = last_error();
        break;
      }
      if (n == 0) break;
      if ((ec = target.write(std::string_view(buffer.data(), n)))) break;
    }
    // finish flushes and closes. On an error exit, NewFile's destructor closes the file without
    // flushing.
    if (!ec) ec = target.finish();
  }
  if (ec) DeleteFileW(to.c_str());
  return ec;
}

// Replaces any existing file at to, and returns only after the move has been written through to
// disk.
std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return last_error();
  return {};
}

}  // namespace kestrum::platform
