// Owners and access lists of the agent's own folders and files.
//
// `sddl` is a security descriptor in the system's descriptor language, e.g.
// "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)": the path gets its owner and its
// protected access list (nothing inherited from above), which the files and
// folders below inherit. Elsewhere the list maps onto permission bits: an
// entry for Users (BU) becomes the others' read and search bits, and without
// one only the owner may use the path; a process running as root makes root
// the owner.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrum::platform {

// Gives the file or folder the descriptor's owner and protected list. A link
// or junction at the path is refused, never followed.
std::error_code protect_path(const std::filesystem::path& path, std::wstring_view sddl);

// The same for a folder and everything in it, links and junctions inside
// left alone; the first failure is reported after the rest was done.
std::error_code protect_tree(const std::filesystem::path& folder, std::wstring_view sddl);

// Creates the folder (missing parents as the system makes them) with the
// descriptor from its first moment. A process that may not make the
// descriptor's owner the folder's owner (on Windows, a standard user's for
// Administrators) creates nothing. An existing folder is left unchanged.
std::error_code create_protected_folder(const std::filesystem::path& folder, std::wstring_view sddl);

// Whether what the path names (a link or junction itself, not its target)
// belongs to the system or its administrators: SYSTEM, Administrators or
// TrustedInstaller on Windows; elsewhere root or the process's own user.
std::error_code owned_by_trusted(const std::filesystem::path& path, bool& trusted);

// The owner and access list as descriptor text ("O:...D:..."; elsewhere
// "O:<uid>M:<mode in octal>"), for checks by reading back.
std::error_code security_text(const std::filesystem::path& path, std::string& out);

// Whether this process runs with the administrators' rights (an elevated
// token or SYSTEM on Windows; root elsewhere).
bool process_is_elevated();

}  // namespace kestrum::platform
