#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kestrum::platform {

// Why AppendFile::open would not use what was at the name. The file is
// written with the process's rights, so nothing someone else put there is
// used: not a link or junction (the lines would go where it leads), not a
// file of another owner (he could read or lock what is written), not a file
// with other names (one of them may be his), nor anything but a file.
enum class AppendRefusal { link = 1, untrusted_owner = 2, other_names = 3, not_regular_file = 4 };
const std::error_category& append_refusal_category();
inline std::error_code make_error_code(AppendRefusal e) { return {static_cast<int>(e), append_refusal_category()}; }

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

  // Opens (creating when missing) for appending, never through a link or
  // junction at the name; the owner and kind are checked on the handle
  // opened, so what was checked is what is written. What was at the name and
  // not used gives an AppendRefusal and is left as it was.
  std::error_code open(const std::filesystem::path& path);
  bool is_open() const;
  std::error_code append(std::string_view bytes);
  void close();

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace kestrum::platform

template <>
struct std::is_error_code_enum<kestrum::platform::AppendRefusal> : std::true_type {};
