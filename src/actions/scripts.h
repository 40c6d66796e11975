// The script runner: writes a script body to a temporary file, runs the
// interpreter that the shell name selects on it under a time-out, and
// returns what it printed. Never fails as a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "session/session_actions.h"

namespace kestrum {

boost::asio::awaitable<ScriptOutcome> execute_script(std::string shell, std::string body,
                                                     std::vector<std::string> args,
                                                     std::vector<std::string> env_vars,
                                                     std::uint64_t timeout_seconds);

// The text whole up to 5 MiB; beyond, its first 5 MiB (cut at a character
// boundary) and the truncation marker.
std::string cap_script_output(std::string text);

// The command line of cmd.exe for a batch file: `/d /v:off /s /c ""<file>"
// <args>"`. cmd reads this line itself, by rules of its own: each argument
// reaches the script as one argument, as it was given, in double quotes
// where cmd would split it or act on it. An argument (or the file's path)
// that cmd would change however it is quoted is an error that names it,
// arguments counted from 1.
Result<std::string> cmd_batch_line(std::string_view file, const std::vector<std::string>& args);

// Script files ("kestrum_script_", 32 hexadecimal digits, an interpreter's
// extension) last written more than `max_age` before `now`: left in the
// folder by runs that went on after an earlier agent had ended. Blocks.
void remove_stale_script_files(const std::filesystem::path& folder, std::filesystem::file_time_type now,
                               std::chrono::milliseconds max_age);
// The same in the system's temporary folder, on the blocking pool.
boost::asio::awaitable<void> remove_stale_script_files(std::chrono::milliseconds max_age);

}  // namespace kestrum
