// A folder's access list, replaced by a protected one (no entries inherited
// from above), which its files and subfolders inherit.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kestrum::platform {

// `sddl` is the access list in the security descriptor language (Windows).
// Elsewhere the folder is made writable by its owner only.
std::error_code protect_folder(const std::filesystem::path& folder, std::wstring_view sddl);

}  // namespace kestrum::platform
