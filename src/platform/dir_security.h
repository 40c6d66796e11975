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

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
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

// Whether the path itself (a link or junction there is not) already has the
// descriptor's owner and exactly its protected list; elsewhere, the owner
// and the permission bits protect_path would give it.
std::error_code has_protection(const std::filesystem::path& path, std::wstring_view sddl, bool& out);

// Creates the folder (missing parents as the system makes them) with the
// descriptor from its first moment. A process that may not make the
// descriptor's owner the folder's owner (on Windows, a standard user's for
// Administrators) creates nothing. Anything already at the path (a folder, a
// link, a junction, a file) is std::errc::file_exists, never taken over.
std::error_code create_protected_folder(const std::filesystem::path& folder, std::wstring_view sddl);

// What is at a path itself, a link or junction there not followed. A
// trusted owner is the system, its administrators or the account this
// process runs as: SYSTEM, Administrators, TrustedInstaller or the process's
// user on Windows; elsewhere root or the process's own user.
struct PathFacts {
  bool exists = false;
  bool link = false;  // a symbolic link, a junction or another reparse point
  bool directory = false;
  bool trusted_owner = false;
  std::string owner;  // as the system names the owner
};
std::error_code inspect_path(const std::filesystem::path& path, PathFacts& out);

// Renames what is at `from` itself (a link or junction, not its target) to
// `to`, which must not exist (std::errc::file_exists): nothing there is ever
// replaced.
std::error_code move_aside(const std::filesystem::path& from, const std::filesystem::path& to);

// What is at a path, inspected and held so that a move aside moves that and
// nothing else: on Windows a handle with the right to rename it, opened
// without delete sharing, so that nobody else can rename or remove it while
// it is held; elsewhere what lstat saw, which the move compares with what
// the rename took.
struct HeldPath {
  std::filesystem::path path;
  PathFacts facts;
  std::shared_ptr<void> hold;  // none when nothing is there
};

// Inspects what is at the path itself, as inspect_path does (nothing there:
// facts.exists false), and holds it for move_held_aside.
// std::errc::resource_unavailable_try_again: it is open in a way that keeps
// it from being renamed (another take holding it for the moment of its move,
// or a handle without delete sharing); look again shortly.
std::error_code hold_path(const std::filesystem::path& path, HeldPath& out);

// Renames the held object itself to `to`, which must not exist
// (std::errc::file_exists). std::errc::no_such_file_or_directory: it is no
// longer at its path (moved or removed since it was held); anything else
// that the rename took was put back.
std::error_code move_held_aside(const HeldPath& held, const std::filesystem::path& to);

// Orders the takes of one path among the processes that take it at the
// same moment (the two services at boot): until the returned value is
// released, another such call for the same path waits, a moment at most (a
// process that keeps the lock only delays the others). Without renaming by
// handle, one take's move could otherwise take the folder the other has
// just made and leave the path empty until it is put back; on Windows the
// held handle already rules that out, and nothing is held. The wait lasts
// `limit` at most, looking again every `poll`.
std::shared_ptr<void> order_takes(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                  std::chrono::milliseconds poll);

// A file read together with the owners that vouch for what was read.
struct OwnedRead {
  std::string bytes;  // empty unless trusted
  bool trusted = false;
  // When not trusted: the first path that is a link or junction, or else
  // whose owner is not trusted, with that owner's name.
  std::filesystem::path refused;
  bool refused_link = false;
  std::string refused_owner;
  // The error is that the file, or a folder above it, is not there.
  bool missing = false;
};
enum class Vouch {
  File,            // the file's own owner
  FileAndFolders,  // and that of every folder above it
};
// Opens the file without following a link or junction at it (nor, with
// FileAndFolders, at a folder above it, each held open meanwhile so that no
// name on the way can be swapped), reads the owners from those handles and
// the bytes from the file's own: what is read is what was vouched for.
// Errors as read_regular_file (missing, not a regular file, too large).
std::error_code read_owned_file(const std::filesystem::path& path, std::uint64_t max_bytes, Vouch vouch,
                                OwnedRead& out);

// The owner and access list as descriptor text ("O:...D:..."; elsewhere
// "O:<uid>M:<mode in octal>"), for checks by reading back.
std::error_code security_text(const std::filesystem::path& path, std::string& out);

// Whether this process runs with the administrators' rights (an elevated
// token or SYSTEM on Windows; root elsewhere).
bool process_is_elevated();

}  // namespace kestrum::platform
