/*
 * Gives FileRefusal values an error category named "file", so they convert to std::error_code with
 * readable messages.
 */
#include "platform/file_io.h"

namespace kestrum::platform {

namespace {

class FileRefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int code) const override {
    switch (static_cast<FileRefusal>(code)) {
      case FileRefusal::not_regular_file: return "not a regular file";
      case FileRefusal::too_large: return "file is larger than the size limit";
    }
    // A code outside the enum gets this generic text.
    return "file refused";
  }
};

}  // namespace

const std::error_category& file_refusal_category() {
  // One static instance, because error_category equality compares addresses.
  static const FileRefusalCategory category;
  return category;
}

}  // namespace kestrum::platform
