// The data folder holds what the SYSTEM services trust: their configuration
// with its key, their logs, their state and the update's backup, rollback
// script and downloads. Standard users may create folders under ProgramData,
// a junction among them, and whoever owns a folder can always open it to
// himself again, even through a handle he opened before it was given away.
// So the folder is used only when it is a real folder that the system, its
// administrators or the process's own account owns; any other is moved aside
// whole, never taken over in place, and a new one is made.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/timings.h"
#include "platform/error.h"

namespace kestrum::data_folder {

// SYSTEM and Administrators full control, Users read; Administrators own it.
inline constexpr std::wstring_view kFolderSddl =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// Files that hold a credential: SYSTEM and Administrators alone.
inline constexpr std::wstring_view kCredentialFileSddl = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

// What taking the folder found and did; report() logs it.
struct Taken {
  std::filesystem::path dir;
  // An untrusted folder (or link, junction or file) that was there, where it
  // went and why it was not trusted.
  std::optional<std::filesystem::path> moved_aside;
  std::string untrusted_because;
  // The protected list could not be set again on a trusted folder, or on
  // its agent.toml; the folder is used all the same.
  std::optional<std::string> protect_failure;
  // A kept folder that others could write to: each entry of an untrusted
  // owner in it went into one "<name>.untrusted-<UTC time>" folder beside it.
  struct MovedEntry {
    std::filesystem::path from;
    std::filesystem::path to;
    std::string because;  // "owned by ...", "a link or junction owned by ..."
  };
  std::vector<MovedEntry> moved_entries;
  std::vector<std::string> entry_failures;  // entries that stayed, and why
};

// For tests: the moment between holding what is at the path for its move
// aside and moving it, where another process may act.
struct TakeHooks {
  std::function<void()> before_move;
};

// Makes the folder the agent's own before anything in it is opened: absent,
// it is created with its owner and list in the same call; a real folder of a
// trusted owner gets its protected list again (and a trusted agent.toml in
// it the credential list), and when it did not have that list, whatever an
// untrusted owner left in it is moved out (see Taken); anything else at the path (a link, a junction, a
// file, a folder someone else owns) is moved aside as
// "<name>.untrusted-<UTC time>" and a new folder is created, so that a handle
// opened on the old one keeps naming the old one. Fails, with the reason and
// nothing written into it, when the folder can be neither trusted nor moved
// aside. What is moved aside is what was inspected, never something made
// at the path meanwhile (by the other service taking the folder at the same
// moment); what has gone or is held for a moment by such a take is looked
// at again. Blocking.
Result<Taken> take(const std::filesystem::path& dir, const TakeHooks& hooks = {}, const Timings& timings = {});

// Logs a move aside (WARN naming both paths) and a failure to protect.
void report(const Taken& taken);

// Claims the first free "<name>.untrusted-<UTC time>" beside `path` (then
// the same with "-2" up to "-10"): `claim` makes the entry at the name it is
// given (a rename, a new folder) and reports std::errc::file_exists when the
// name is taken. Gives the name claimed, or the last error.
std::error_code claim_untrusted_name(const std::filesystem::path& path,
                                     const std::function<std::error_code(const std::filesystem::path&)>& claim,
                                     std::filesystem::path& claimed);

// Whether the folder may be used as it is: a real folder (no link or
// junction at it) of a trusted owner. For the commands that do not take it.
bool usable_as_is(const std::filesystem::path& dir);

// Gives a file that holds a credential its own protected list.
std::error_code protect_credentials(const std::filesystem::path& file);

}  // namespace kestrum::data_folder
