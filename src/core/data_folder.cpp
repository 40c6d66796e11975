#include "core/data_folder.h"

#include "core/logging.h"
#include "platform/dir_security.h"
#include "platform/error.h"
#include "platform/utf8.h"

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

void secure_at_service_start(const std::filesystem::path& dir) {
  const auto warn = [](const std::filesystem::path& path, std::error_code ec) {
    if (ec)
      logging::warn("kestrum_agent::service::windows", "Failed to protect {}: {}", platform::path_text(path),
                    Error::from_system(ec).message());
  };
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return;
  warn(dir, secure(dir, trusted_owner(dir)));
  const std::filesystem::path config = dir / "agent.toml";
  if (std::filesystem::exists(std::filesystem::symlink_status(config, ec))) warn(config, protect_credentials(config));
}

}  // namespace kestrum::data_folder
