// The watchdog's pipe server: one command line in and one reply line out per
// connection. Session commands are answered here; the others are handed to
// the monitor through its command channel.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/timings.h"
#include "platform/error.h"
#include "platform/local_pipe.h"
#include "session/watchdog_messages.h"
#include "watchdog/user_sessions.h"

namespace kestrum::watchdog {

using CommandChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, watchdog_pipe::WatchdogCommand)>;
// Commands wait here for the monitor.
inline constexpr std::size_t kCommandChannelCapacity = 16;

struct PipeServerOptions {
  std::string pipe_name = std::string(watchdog_pipe::kPipeName);
  Timings timings = default_timings();
  SessionFacilities sessions;
};

// Serves the pipe (SYSTEM and Administrators only, local clients only) for
// as long as the task runs: an instance that cannot be created or waited on
// is logged and tried again after the timings' pause. It returns only when
// the pipe's name cannot be taken at all, with that error.
boost::asio::awaitable<Status> run_watchdog_pipe_server(std::shared_ptr<CommandChannel> commands,
                                                        PipeServerOptions options);
// With the product's pipe name, timings and sessions.
boost::asio::awaitable<Status> run_watchdog_pipe_server(std::shared_ptr<CommandChannel> commands);

// One connection: reads the request line (at most 1 MiB, within the read
// limit), answers it and closes. An error when no request could be read.
boost::asio::awaitable<Status> handle_watchdog_pipe_client(platform::LocalStream stream,
                                                           std::shared_ptr<CommandChannel> commands,
                                                           const PipeServerOptions& options);

// The watchdog service's task around run_watchdog_pipe_server: logs its end.
boost::asio::awaitable<void> watchdog_pipe_server_task(std::shared_ptr<CommandChannel> commands);

}  // namespace kestrum::watchdog
