#include "platform/append_file.h"

// Ownership is the same on every system; open, append and close are each
// system's own.
namespace kestrum::platform {

AppendFile::~AppendFile() { close(); }

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

bool AppendFile::is_open() const { return handle_ != -1; }

}  // namespace kestrum::platform
