// A file or folder opened and named as the system names it: links,
// junctions, 8.3 short names, "..", trailing dots and the letters' case are
// resolved by the system itself, so that a check that a path lies inside a
// folder compares objects rather than spellings of names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

namespace kestrum::platform {

class OpenedPath {
 public:
  OpenedPath() = default;
  ~OpenedPath();
  OpenedPath(OpenedPath&& other) noexcept;
  OpenedPath& operator=(OpenedPath&& other) noexcept;
  OpenedPath(const OpenedPath&) = delete;
  OpenedPath& operator=(const OpenedPath&) = delete;

  // Opens what the path names, following links and junctions, and names it
  // from the handle itself. On Windows every folder on the way from the
  // root is held too, and none of them nor the object can be renamed or
  // deleted while held: the final path keeps naming the object held, so no
  // folder above it can be swapped for a link between the check and the use.
  // The final path is read again once the way is held; an object that moved
  // in between is refused.
  std::error_code open(const std::filesystem::path& path);

  const std::filesystem::path& final_path() const { return final_; }
  bool is_directory() const { return directory_; }

  // The name by which a child process reaches exactly the object held, for
  // as long as it is held. Windows: the final path, whose folders are held.
  // Elsewhere, where a held folder can still be renamed, the agent's own
  // descriptor of the object ("/proc/<pid>/fd/<n>"), which no rename
  // redirects.
  std::filesystem::path name_for_child() const;

 private:
  void close();  // by the system's own call

  std::intptr_t handle_ = -1;
  std::vector<std::intptr_t> folders_;  // Windows: the folders held above the object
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
