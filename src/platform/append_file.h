#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kestrum::platform {

// A file opened for appending and shared with other processes that append to
// it. Each append is one write call at the end of the file, so whole lines
// from several processes never tear or interleave.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;

  // Opens (creating when missing) for appending.
  std::error_code open(const std::filesystem::path& path);
  bool is_open() const;
  std::error_code append(std::string_view bytes);
  void close();

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace kestrum::platform
