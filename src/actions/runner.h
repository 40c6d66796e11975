// Runs one server command (PowerShell, cmd, Python, a script, a Claude Code
// task) and returns its result. Never fails as a call: a command that cannot
// be started or finished gives exit code -1 with the reason in stderr.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "protocol/results.h"
#include "protocol/server_message.h"

namespace kestrum::commands {

boost::asio::awaitable<protocol::CommandResultPayload> execute_command(protocol::CommandPayload command);

}  // namespace kestrum::commands
