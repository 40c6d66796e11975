// Both ends of the watchdog pipe for the Wine tests.
//
//   kestrum-watchdog-probe serve PIPE
//       prints "pid N", then serves PIPE with the watchdog's pipe server (the
//       system's sessions and tokens) until it is ended.
//   kestrum-watchdog-probe send PIPE SERVER_PID REPLY_MS COMMAND_JSON
//       sends the command with the watchdog client, requiring SERVER_PID to
//       serve the pipe ("service": the process of the KestrumWatchdog
//       service, as the agent requires); prints the reply's JSON or "error: "
//       and the message.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/logging.h"
#include "entry/runtime.h"
#include "session/watchdog_pipe.h"
#include "watchdog/pipe_server.h"

namespace asio = boost::asio;
using namespace kestrum;

namespace {

asio::awaitable<std::optional<Result<watchdog_pipe::WatchdogResponse>>> send(watchdog_pipe::WatchdogCommand command,
                                                                              std::chrono::milliseconds limit,
                                                                              watchdog_pipe::ClientOptions options) {
  co_return co_await watchdog_pipe::send_watchdog_command_with_timeout(std::move(command), limit, options);
}

asio::awaitable<int> serve(std::string pipe) {
  auto commands = std::make_shared<watchdog::CommandChannel>(co_await asio::this_coro::executor,
                                                             watchdog::kCommandChannelCapacity);
  watchdog::PipeServerOptions options;
  options.pipe_name = std::move(pipe);
  Status outcome = co_await watchdog::run_watchdog_pipe_server(commands, std::move(options));
  std::printf("server ended: %s\n", outcome ? "" : outcome.error().report().c_str());
  co_return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  Runtime runtime(2);
  if (mode == "serve" && argc == 3) {
    std::printf("pid %lu\n", GetCurrentProcessId());
    std::fflush(stdout);
    auto log_writer = logging::init_logging();
    return runtime.block_on(serve(argv[2]));
  }
  if (mode == "send" && argc == 6) {
    Result<watchdog_pipe::WatchdogCommand> command = watchdog_pipe::deserialize_watchdog_command(argv[5]);
    if (!command) {
      std::printf("bad command: %s\n", command.error().message().c_str());
      return 2;
    }
    watchdog_pipe::ClientOptions options;
    options.pipe_name = argv[2];
    if (std::string(argv[3]) != "service") {
      const auto pid = static_cast<std::uint32_t>(std::stoul(argv[3]));
      options.expected_server = [pid]() -> Result<std::uint32_t> { return pid; };
    }
    auto reply = *runtime.block_on(send(std::move(*command), std::chrono::milliseconds(std::stoll(argv[4])), options));
    if (!reply) {
      std::printf("error: %s\n", reply.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", watchdog_pipe::serialize_watchdog_response(*reply).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: kestrum-watchdog-probe serve PIPE | send PIPE SERVER_PID REPLY_MS COMMAND_JSON\n");
  return 2;
}
