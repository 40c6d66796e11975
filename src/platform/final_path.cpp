/*
 * Moves OpenedPath ownership between objects so that only one of them holds the handles. Also
 * tests whether one final path lies inside another.
 */
#include "platform/final_path.h"

#include <utility>

namespace kestrum::platform {

OpenedPath::~OpenedPath() { close(); }

OpenedPath::OpenedPath(OpenedPath&& other) noexcept
    : handle_(other.handle_),
      folders_(std::exchange(other.folders_, {})),
      final_(std::move(other.final_)),
      directory_(other.directory_) {
  // Marks the source as holding no handle, so this object alone owns it.
  other.handle_ = -1;
}

OpenedPath& OpenedPath::operator=(OpenedPath&& other) noexcept {
  if (this != &other) {
    // Releases what this object held before taking over the other's.
    close();
    handle_ = other.handle_;
    folders_ = std::exchange(other.folders_, {});
    final_ = std::move(other.final_);
    directory_ = other.directory_;
    other.handle_ = -1;
  }
  return *this;
}

// Each part of outer must match the part of inner at the same position, and inner may go on
// longer. For example, C:\a\b is within C:\a, but C:\ab is not.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto p = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++p) {
    if (o->empty()) continue;  // the trailing separator of a folder path
    if (p == inner.end() || !same_path_part(*p, *o)) return false;
  }
  return true;
}

}  // namespace kestrum::platform
