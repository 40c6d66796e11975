#include "core/data_folder.h"

#include "platform/dir_security.h"

namespace kestrum::data_folder {

std::error_code create(const std::filesystem::path& dir) { return platform::create_protected_folder(dir, kFolderSddl); }

bool trusted_owner(const std::filesystem::path& path) {
  bool trusted = false;
  return !platform::owned_by_trusted(path, trusted) && trusted;
}

std::error_code secure(const std::filesystem::path& dir, bool trusted) {
  return trusted ? platform::protect_path(dir, kFolderSddl) : platform::protect_tree(dir, kFolderSddl);
}

std::error_code protect_credentials(const std::filesystem::path& file) {
  return platform::protect_path(file, kCredentialFileSddl);
}

}  // namespace kestrum::data_folder
