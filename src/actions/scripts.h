// The script runner: writes a script body to a temporary file, runs the
// interpreter that the shell name selects on it under a time-out, and
// returns what it printed. Never fails as a call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kestrum {

struct ScriptOutcome {
  std::string stdout_text;
  std::string stderr_text;
  std::uint64_t duration_ms = 0;
  // The process's exit code, or -1 when the file could not be written, the
  // interpreter not launched or the time-out passed (the reason in stderr).
  std::int32_t exit_code = -1;
};

boost::asio::awaitable<ScriptOutcome> execute_script(std::string shell, std::string body,
                                                     std::vector<std::string> args,
                                                     std::vector<std::string> env_vars,
                                                     std::uint64_t timeout_seconds);

}  // namespace kestrum
