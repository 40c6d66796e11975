// The watchdog's answers to the two session commands of its pipe: the list of
// active sessions, and a command line run as the user of a session under a
// time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/sessions.h"
#include "session/watchdog_messages.h"

namespace kestrum::watchdog {

// The system's sessions and tokens; tests give their own list.
struct SessionFacilities {
  std::function<Result<std::vector<platform::ActiveSession>>()> list = platform::active_sessions;
  std::function<Result<std::shared_ptr<const platform::UserToken>>(std::uint32_t, std::optional<Error>&)> token =
      platform::session_user_token;
};

// How a session run starts `command` by its shell (compared in lower case):
// "powershell" runs powershell.exe -NonInteractive -Command with the command
// as one argument quoted by the standard rules; "cmd" and "shell" run
// cmd.exe /C "<command>" as written; any other shell is the program and the
// command its command line.
platform::ProcessSpec session_process_spec(std::string_view shell, const std::string& command);

// ok with `sessions`, or "enumerate_active_sessions failed: ...".
boost::asio::awaitable<watchdog_pipe::WatchdogResponse> get_active_sessions_task(
    const SessionFacilities& facilities);

// ok with both outputs and the exit code whatever the process did, or the
// failure form. The answer comes when the command's own process has ended:
// what it started (`start "" app.exe`) runs on in the user's session. 259
// when that process itself still ran at the time-out; its tree is then
// ended, and so is it when the watchdog stops.
boost::asio::awaitable<watchdog_pipe::WatchdogResponse> run_command_in_session(
    watchdog_pipe::WatchdogCommand::RunInUserSession request, const SessionFacilities& facilities);

}  // namespace kestrum::watchdog
