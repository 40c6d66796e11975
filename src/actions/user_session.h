// Commands meant for the interactive user's session: the watchdog runs them
// there, asked over its pipe.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "protocol/server_message.h"
#include "session/watchdog_pipe.h"

namespace kestrum::commands {

struct UserSessionResult {
  std::int32_t exit_code = -1;
  std::string stdout_text;
  std::string stderr_text;
};

// Sends the command text unchanged (shell "powershell" for a PowerShell
// command, "cmd" for every other type) with the time-out, and waits for the
// reply the time-out and the margin. The reply's outputs come as they are;
// a client failure is -1 with "Watchdog pipe error: " and its message.
boost::asio::awaitable<UserSessionResult> run_in_user_session(const protocol::CommandPayload& command,
                                                              std::uint64_t timeout_seconds,
                                                              const watchdog_pipe::ClientOptions& options);
// With the watchdog's own pipe and service.
boost::asio::awaitable<UserSessionResult> run_in_user_session(const protocol::CommandPayload& command,
                                                              std::uint64_t timeout_seconds);

}  // namespace kestrum::commands
