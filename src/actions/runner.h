// Runs one server command (cmd, PowerShell, Python, a named interpreter, a
// Claude Code task) and returns its result. Never fails as a call: a command
// that cannot be started or finished gives exit code -1 with the reason in
// stderr.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "actions/claude.h"
#include "protocol/results.h"
#include "protocol/server_message.h"

namespace kestrum::commands {

// Claude Code tasks go to the process's one executor.
boost::asio::awaitable<protocol::CommandResultPayload> execute_command(protocol::CommandPayload command);
boost::asio::awaitable<protocol::CommandResultPayload> execute_command_with(protocol::CommandPayload command,
                                                                            claude::ClaudeExecutor& claude);

}  // namespace kestrum::commands
