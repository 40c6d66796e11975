// Both ends of the watchdog pipe share its framing (one line each way per
// connection); the client lives here, below the subsystems that send
// commands (command execution, the updater) and the watchdog that serves
// them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/timings.h"
#include "platform/error.h"
#include "platform/local_pipe.h"
#include "session/watchdog_messages.h"

namespace kestrum::watchdog_pipe {

// A request line longer than this is refused.
inline constexpr std::size_t kMaxRequestLine = 1024 * 1024;

enum class LineEnd { Line, TimedOut, TooLong };

// Reads up to the first line feed (or the end of the stream), at most `cap`
// bytes, for at most `limit`; the text must be UTF-8. Nothing after the line
// is read. A read failure is the stream's error; `end` tells a time-out or
// an over-long line apart (the result is then an error too).
boost::asio::awaitable<Result<std::string>> read_line(platform::LocalStream& stream, std::optional<std::size_t> cap,
                                                      std::chrono::milliseconds limit, LineEnd& end);

// The process id of the running watchdog service.
Result<std::uint32_t> watchdog_service_process_id();

struct ClientOptions {
  std::string pipe_name = std::string(kPipeName);
  Timings timings = default_timings();
  // The process that must be serving the pipe, so that no other program
  // holding the name receives the agent's commands.
  std::function<Result<std::uint32_t>()> expected_server = watchdog_service_process_id;
};

// One connection, one command, one reply, whatever the reply's `ok`. Errors:
// "Timed out connecting to watchdog pipe", "Failed to open watchdog pipe:
// ...", "Failed to write command to watchdog pipe", "Timed out waiting for
// watchdog response", a read error, "Failed to parse watchdog response".
// (No defaulted options argument: GCC 12 destroys such a temporary inside a
// co_await expression twice; the overloads without options name their own.)
boost::asio::awaitable<Result<WatchdogResponse>> send_watchdog_command_with_timeout(
    WatchdogCommand command, std::chrono::milliseconds reply_timeout, const ClientOptions& options);
boost::asio::awaitable<Result<WatchdogResponse>> send_watchdog_command_with_timeout(
    WatchdogCommand command, std::chrono::milliseconds reply_timeout);
// With the default reply limit.
boost::asio::awaitable<Result<WatchdogResponse>> send_watchdog_command(WatchdogCommand command,
                                                                       const ClientOptions& options);
boost::asio::awaitable<Result<WatchdogResponse>> send_watchdog_command(WatchdogCommand command);

}  // namespace kestrum::watchdog_pipe
