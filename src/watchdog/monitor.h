// The watchdog's main loop: it polls the agent service at a fixed period,
// restarts it with a growing pause after it stopped with a failure code (at
// most three times in a row), then posts one alert to the server, runs one
// pass of tray supervision after each poll, and takes the commands that the
// pipe server forwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/agent_services.h"
#include "platform/error.h"
#include "protocol/uuid.h"
#include "watchdog/pipe_server.h"

namespace kestrum::watchdog {

template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::string_view kMonitorTarget = "kestrum_agent::watchdog::monitor";
inline constexpr std::uint32_t kRestartLimit = 3;

// How the agent service stopped: a Win32 code, or a service-specific one.
struct ExitCode {
  bool service_specific = false;
  std::uint32_t value = 0;
  // "Win32(1067)", "ServiceSpecific(0)".
  std::string text() const;
};

struct MainServiceState {
  enum class Kind { Running, StoppedClean, StoppedWithExit };
  Kind kind = Kind::Running;
  ExitCode exit;
};

struct MonitorDeps {
  Timings timings = default_timings();
  services::ServiceEnv env;
  // The alert with the given attempt count and failure sentence (the log
  // tail is read inside).
  std::function<Task<Status>(std::uint32_t restart_attempts, std::string last_error)> post_alert;
  // One pass of tray supervision; never fails.
  std::function<Task<void>()> supervise_tray;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Synchronous: connect, open KestrumAgent, read its status.
Result<MainServiceState> query_main_service_state(const services::ServiceEnv& env);

// Stops KestrumAgent, waits up to the stop wait for it to stop, starts it.
Task<Status> restart_main_service(const MonitorDeps& deps);

// Returns after StopSelf or when the channel is closed.
Task<void> run_monitor(CommandChannel& commands, MonitorDeps deps);

}  // namespace kestrum::watchdog
