// Whole-file and piecewise reads, crash-safe whole-file writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrum::platform {

// Reads the whole file as bytes. A directory, a missing file or a failed read
// gives the system's error.
std::error_code read_file(const std::filesystem::path& path, std::string& out);

// Why read_regular_file refused a path before reading it.
enum class FileRefusal { not_regular_file = 1, too_large = 2 };
const std::error_category& file_refusal_category();
inline std::error_code make_error_code(FileRefusal e) { return {static_cast<int>(e), file_refusal_category()}; }

// Reads the whole file when it is a regular file of at most `max_bytes`:
// a device, a pipe or a folder is refused at once (FileRefusal::not_regular_file)
// without waiting for a writer or reading endlessly, and a larger file
// (FileRefusal::too_large) without reading more than the limit.
std::error_code read_regular_file(const std::filesystem::path& path, std::string& out, std::uint64_t max_bytes);

// A file read piece by piece from its start, shared with writers that still
// append to it, so that a large file never has to be held whole.
class FileReader {
 public:
  FileReader() = default;
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  std::error_code open(const std::filesystem::path& path);
  bool is_open() const { return handle_ != -1; }
  // Reads up to `size` bytes; `read` is 0 at the end of the file.
  std::error_code read(char* buffer, std::size_t size, std::size_t& read);
  // Goes on reading `offset` bytes from the start. A file now shorter than
  // that (cut or replaced since the offset was taken) gives
  // std::errc::invalid_seek and leaves the position where it was.
  std::error_code seek(std::uint64_t offset);
  // Reads up to `size` bytes from `offset` on, fewer only at the end of the
  // file, without moving the position that read() goes on from.
  std::error_code read_at(std::uint64_t offset, char* buffer, std::size_t size, std::size_t& read);
  // What tells this file from another that later took its name: its volume
  // and its number there, and where that number is given again to a new
  // file (an inode), the file's birth time when the file system keeps one.
  // Equal texts name the same file; where neither tells, a new file may
  // show the text of a deleted one.
  std::error_code identity(std::string& out);

 private:
  std::intptr_t handle_ = -1;
};

// Replaces the file's whole content with the bytes, creating it when missing.
// The bytes go to a temporary file in the same directory, are flushed to disk
// and then renamed over the path, so that a crash or a full disk leaves either
// the old file or the new one, never a truncated mix. No directory is created;
// a failure gives the system's error and leaves no temporary file behind.
// `sddl`, when given (Windows), is the new file's own security descriptor from
// its creation on, so a file that holds a credential is never readable under
// the folder's inherited list, not even between its write and its rename.
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes,
                             std::wstring_view sddl = {});

// A file made by us, never one that was there before: create() fails when
// anything (a file, a link, a folder) already has the name, so a file planted
// in a shared folder is never written through or taken over.
class NewFile {
 public:
  NewFile() = default;
  ~NewFile();  // closes an unfinished file; it stays on disk
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  std::error_code create(const std::filesystem::path& path);
  std::error_code write(std::string_view bytes);
  // Flushes the bytes to disk and closes the file.
  std::error_code finish();

 private:
  std::intptr_t handle_ = -1;
};

// Creates the file only when nothing exists at the path, so that an existing
// file or a link planted under that name is never opened, and writes the
// bytes. Where the system has permission bits, only the owner may read or
// write it. A failure after the creation removes the file again.
std::error_code create_new_file(const std::filesystem::path& path, std::string_view bytes);

// The last `max_bytes` bytes of the file (all of it when it is shorter),
// read without reading what lies before them.
std::error_code read_file_tail(const std::filesystem::path& path, std::uint64_t max_bytes, std::string& out);

// Copies the file's bytes into a new file at `to` (nothing may have that name
// yet) and flushes them to disk before returning, so that a rename of `to`
// afterwards never publishes a partial copy. A failure removes `to` again.
// Where the system has permission bits, `to` gets those of `from`.
std::error_code copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to`, replacing a file there, and returns only when the
// rename itself is on disk. A file in use by a running program cannot be
// replaced this way on Windows, only renamed.
std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kestrum::platform

template <>
struct std::is_error_code_enum<kestrum::platform::FileRefusal> : std::true_type {};
