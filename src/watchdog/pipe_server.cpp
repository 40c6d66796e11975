/*
 * Serves the watchdog's local command pipe. run_watchdog_pipe_server opens a pipe only
 * administrators may use and spawns a detached task for each client; each task reads one request
 * line, writes one reply line and closes. Session listings and commands to run in a user session
 * are answered here from the session options, while restart, suppression, stop and update requests
 * are queued on the channel the monitor reads. An ok reply to a queued command means only that it
 * was queued: the monitor carries it out later, between its polls.
 */
#include "watchdog/pipe_server.h"

#include <chrono>
#include <exception>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/logging.h"
#include "platform/utf8.h"
#include "session/watchdog_pipe.h"

namespace kestrum::watchdog {

namespace asio = boost::asio;
using watchdog_pipe::WatchdogCommand;
using watchdog_pipe::watchdog_response_error;
using watchdog_pipe::WatchdogResponse;

namespace {

constexpr std::string_view kTarget = "kestrum_agent::watchdog::pipe::windows_pipe";
// Server-level failures are logged under this target, per-connection events under the one above.
constexpr std::string_view kServiceTarget = "kestrum_agent::watchdog::windows_impl";

// Waits for room; false once the monitor's side is gone.
asio::awaitable<bool> forward(CommandChannel& commands, WatchdogCommand command) {
  // The channel carries an error code with each command; sending none makes the monitor's receive
  // report success.
  const boost::system::error_code no_error;
  const std::tuple<boost::system::error_code> sent =
      co_await commands.async_send(no_error, std::move(command), asio::as_tuple(asio::use_awaitable));
  // The send waits while the channel is full and fails once the channel is closed or cancelled.
  co_return !std::get<0>(sent);
}

asio::awaitable<WatchdogResponse> answer(WatchdogCommand command, CommandChannel& commands,
                                         const PipeServerOptions& options) {
  using C = WatchdogCommand;
  if (auto* run = std::get_if<C::RunInUserSession>(&command.value)) {
    logging::info(kTarget, "Watchdog pipe: RunInUserSession (session={}, shell={})",
                  run->session_id ? fmt::format("Some({})", *run->session_id) : std::string("None"), run->shell);
    // This and the next command are answered here and never reach the monitor, which only logs
    // them as unexpected if they arrive by the channel.
    co_return co_await run_command_in_session(std::move(*run), options.sessions);
  }
  if (std::holds_alternative<C::GetActiveSessions>(command.value)) {
    logging::info(kTarget, "Watchdog pipe: GetActiveSessions");
    co_return co_await get_active_sessions_task(options.sessions);
  }
  if (std::holds_alternative<C::PerformUpdate>(command.value)) {
    // Queued for the monitor all the same; the updater swaps the executable
    // itself.
    co_await forward(commands, std::move(command));
    // The reply is this error whether or not the command could be queued.
    co_return watchdog_response_error("not implemented");
  }
  logging::info(kTarget, "Watchdog pipe: received command {}", watchdog_pipe::watchdog_command_debug_fmt(command));
  if (!co_await forward(commands, std::move(command))) co_return watchdog_response_error("Watchdog command channel closed");
  co_return watchdog_pipe::watchdog_response_ok();
}

asio::awaitable<void> connection_task(platform::LocalStream stream, std::shared_ptr<CommandChannel> commands,
                                      std::shared_ptr<const PipeServerOptions> options) {
  // The shared pointer held by this frame keeps the options alive while the handler uses them by
  // reference, even after the server routine has returned.
  Status outcome = co_await handle_watchdog_pipe_client(std::move(stream), std::move(commands), *options);
  if (!outcome) logging::warn(kTarget, "Pipe connection handler error: {}", outcome.error().message());
}

}  // namespace

asio::awaitable<Status> handle_watchdog_pipe_client(platform::LocalStream stream,
                                                    std::shared_ptr<CommandChannel> commands,
                                                    const PipeServerOptions& options) {
  watchdog_pipe::LineEnd end = watchdog_pipe::LineEnd::Line;
  // Only one line is read, bounded in length and in time by the options' read limit.
  Result<std::string> line = co_await watchdog_pipe::read_line(stream, watchdog_pipe::kMaxRequestLine,
                                                              options.timings.watchdog_request_read_limit, end);
  if (!line) {
    // A failed read gets no reply; the stream is closed and connection_task logs the error.
    stream.close();
    co_return std::move(line).error().context("Failed to read command from pipe");
  }

  WatchdogResponse reply;
  // A line of only white space counts as empty.
  const std::string_view request = platform::trim_unicode_space(*line);
  if (request.empty()) {
    reply = watchdog_response_error("Empty command");
  } else if (Result<WatchdogCommand> command = watchdog_pipe::deserialize_watchdog_command(request); !command) {
    logging::error(kTarget, "Watchdog pipe: failed to parse command: {}", command.error().message());
    reply = watchdog_response_error(fmt::format("Parse error: {}", command.error().message()));
  } else {
    try {
      reply = co_await answer(std::move(*command), *commands, options);
    } catch (const std::exception& e) {
      // A std::exception thrown while answering still yields a reply line instead of ending the
      // task without one.
      reply = watchdog_response_error(fmt::format("Blocking task failed: {}", e.what()));
    }
  }
  // A client that has gone is not told; the writes fail unnoticed.
  const std::string text = watchdog_pipe::serialize_watchdog_response(reply);
  (void)co_await stream.write_all(text);
  (void)co_await stream.write_all(std::string_view("\n"));
  stream.close();
  // Once a line was read the outcome is ok, whatever the reply said and whether it reached the
  // client.
  co_return ok_status();
}

asio::awaitable<Status> run_watchdog_pipe_server(std::shared_ptr<CommandChannel> commands, PipeServerOptions options) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Result<platform::LocalPipeServer> server =
      platform::LocalPipeServer::open(ex, options.pipe_name, platform::LocalPipeAccess::AdministratorsOnly);
  if (!server) co_return std::move(server).error().context("Failed to create named pipe server instance");
  logging::info(kTarget, "Watchdog pipe server listening on {}", server->address());
  // Read before options is moved into the shared copy below.
  const std::chrono::milliseconds retry_pause = options.timings.local_pipe_retry_pause;
  const auto shared_options = std::make_shared<const PipeServerOptions>(std::move(options));
  // Each client task holds the channel and the options through shared pointers, so both outlive
  // this routine if a client is still being served.
  const auto on_client = [commands, shared_options](platform::LocalStream stream) {
    logging::info(kTarget, "Watchdog pipe: client connected");
    const asio::any_io_executor client_executor = stream.executor();
    // Detached on the stream's executor, so the accept loop never waits for a client and a slow
    // client holds up no other.
    asio::co_spawn(client_executor, connection_task(std::move(stream), commands, shared_options), asio::detached);
  };
  const auto on_failure = [](const Error& failure) {
    logging::error(kServiceTarget, "Pipe server error: {}", failure.message());
  };
  co_await platform::serve_local_pipe(*server, retry_pause, on_client, on_failure);
  // Any return from serve_local_pipe is reported as the server having stopped.
  co_return Error("Watchdog pipe server stopped");
}

asio::awaitable<Status> run_watchdog_pipe_server(std::shared_ptr<CommandChannel> commands) {
  PipeServerOptions options;
  // Runs the server with default-constructed options.
  co_return co_await run_watchdog_pipe_server(std::move(commands), std::move(options));
}

asio::awaitable<void> watchdog_pipe_server_task(std::shared_ptr<CommandChannel> commands) {
  Status outcome = co_await run_watchdog_pipe_server(std::move(commands));
  // This void form logs the failure instead of returning it.
  if (!outcome) logging::error(kServiceTarget, "Pipe server error: {}", outcome.error().message());
}

}  // namespace kestrum::watchdog
