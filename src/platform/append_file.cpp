/*
 * Holds the system-independent part of AppendFile: the error category that turns AppendRefusal
 * codes into messages, and the move and close rules for the handle, where -1 means no file is
 * open.
 */
#include "platform/append_file.h"

#include <string>

// Ownership is the same on every system; open, append and close are each
// system's own.
namespace kestrum::platform {

namespace {

class AppendRefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "append"; }
  std::string message(int code) const override {
    switch (static_cast<AppendRefusal>(code)) {
      case AppendRefusal::link: return "a link or junction";
      case AppendRefusal::untrusted_owner: return "not owned by the system, its administrators or this process's account";
      case AppendRefusal::other_names: return "a file with other names";
      case AppendRefusal::not_regular_file: return "not a regular file";
    }
    // A code outside the enumeration still gets a message.
    return "refused";
  }
};

}  // namespace

const std::error_category& append_refusal_category() {
  static const AppendRefusalCategory category;
  return category;
}

AppendFile::~AppendFile() { close(); }

// The source is left at -1 so that its destructor closes nothing.
AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    // Any handle already held is given to close() first, so it is not lost when overwritten.
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

bool AppendFile::is_open() const { return handle_ != -1; }

}  // namespace kestrum::platform
