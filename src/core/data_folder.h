// The data folder holds what the SYSTEM services trust: their configuration
// with its key, their state and the update's backup. Standard users may
// create folders under ProgramData, and whoever owns a folder or a file can
// always open it to himself again, so the folder belongs to Administrators
// whoever made it, and the configuration gives Users nothing.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kestrum::data_folder {

// SYSTEM and Administrators full control, Users read; Administrators own it.
inline constexpr std::wstring_view kFolderSddl =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// Files that hold a credential: SYSTEM and Administrators alone.
inline constexpr std::wstring_view kCredentialFileSddl = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Creates the folder when missing, owned by Administrators with its list from
// the start; an existing folder is left as it is. Where the process may not
// make Administrators the owner (a standard user's), nothing is created.
std::error_code create(const std::filesystem::path& dir);

// Gives an existing folder Administrators as owner and its protected list.
// A folder that was not `trusted` is reset whole: every file and folder in it
// gets the same owner and list, since its owner could have planted them and
// could still open them to himself.
std::error_code secure(const std::filesystem::path& dir, bool trusted);

// Whether the path's owner is one that the services may trust; a path whose
// owner cannot be read is not trusted.
bool trusted_owner(const std::filesystem::path& path);

// Gives a file that holds a credential its own protected list.
std::error_code protect_credentials(const std::filesystem::path& file);

// What every service start does to an existing folder: `secure` it, and
// protect its agent.toml. Either service may be the first to start after a
// user planted the folder. Failures are logged and passed over.
void secure_at_service_start(const std::filesystem::path& dir);

}  // namespace kestrum::data_folder
