// The script runner: writes a script body to a temporary file, runs the
// interpreter that the shell name selects on it under a time-out, and
// returns what it printed. Never fails as a call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "session/session_actions.h"

namespace kestrum {

boost::asio::awaitable<ScriptOutcome> execute_script(std::string shell, std::string body,
                                                     std::vector<std::string> args,
                                                     std::vector<std::string> env_vars,
                                                     std::uint64_t timeout_seconds);

// The text whole up to 5 MiB; beyond, its first 5 MiB (cut at a character
// boundary) and the truncation marker.
std::string cap_script_output(std::string text);

}  // namespace kestrum
