// The running program's own executable file, read in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

namespace kestrum::platform {

// The full path of the running process's executable, as the operating system
// reports it; nothing when it cannot tell.
std::optional<std::filesystem::path> current_exe_path();

// A file opened for reading at chosen offsets. Other openers may read, write,
// rename or delete it meanwhile (an update may replace the executable).
class ReadAtFile {
 public:
  ReadAtFile() = default;
  ~ReadAtFile();
  ReadAtFile(const ReadAtFile&) = delete;
  ReadAtFile& operator=(const ReadAtFile&) = delete;

  std::error_code open(const std::filesystem::path& path);
  std::error_code size(std::uint64_t& out) const;
  // Exactly out.size() bytes from `offset`; an error when fewer are there.
  std::error_code read_exact_at(std::uint64_t offset, std::span<char> out) const;

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace kestrum::platform
