// A file or folder opened and named as the system names it: links,
// junctions, 8.3 short names, "..", trailing dots and the letters' case are
// resolved by the system itself, so that a check that a path lies inside a
// folder compares objects rather than spellings of names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace kestrum::platform {

class OpenedPath {
 public:
  OpenedPath() = default;
  ~OpenedPath();
  OpenedPath(OpenedPath&& other) noexcept;
  OpenedPath& operator=(OpenedPath&& other) noexcept;
  OpenedPath(const OpenedPath&) = delete;
  OpenedPath& operator=(const OpenedPath&) = delete;

  // Opens what the path names, following links and junctions. On Windows the
  // object can be neither renamed nor deleted while it is held open, so the
  // name checked stays the object used.
  std::error_code open(const std::filesystem::path& path);

  const std::filesystem::path& final_path() const { return final_; }
  bool is_directory() const { return directory_; }

 private:
  void close();  // by the system's own call

  std::intptr_t handle_ = -1;
  std::filesystem::path final_;
  bool directory_ = false;
};

// Whether `inner` is `outer` or lies below it, both final paths, compared
// part by part as the file system compares names (on Windows regardless of
// case), so that a sibling whose name merely begins with the folder's name
// is not inside it.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// One part of two paths names the same entry.
bool same_path_part(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kestrum::platform
