#include "platform/dir_security.h"

namespace kestrum::platform {

std::error_code protect_folder(const std::filesystem::path& folder, std::wstring_view) {
  std::error_code ec;
  std::filesystem::permissions(folder,
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::replace, ec);
  return ec;
}

}  // namespace kestrum::platform
