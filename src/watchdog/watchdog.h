// The watchdog: the KestrumWatchdog service (its entry, control handler and
// run body with the pipe server, the monitor and the shutdown bridge), and
// the foreground run's way of making sure that service exists and runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/agent_services.h"
#include "core/shutdown_channel.h"
#include "platform/error.h"
#include "platform/service_dispatcher.h"
#include "watchdog/monitor.h"

namespace kestrum::watchdog {

inline constexpr std::string_view kHostTarget = "kestrum_agent::watchdog::windows_impl";
inline constexpr std::string_view kWatchdogTarget = "kestrum_agent::watchdog";

// Makes sure the KestrumWatchdog service exists and runs: starts it when it
// is stopped, creates ("watchdog-service") and starts it when it is missing.
// Errors begin "ensure_watchdog_running: "; callers treat them as non-fatal.
Status ensure_watchdog_running();
Status ensure_watchdog_running(const services::ServiceEnv& env);

struct WatchdogDeps {
  Timings timings = default_timings();
  MonitorDeps monitor;
  // Serves the watchdog pipe and forwards the monitor's commands into the
  // channel; returns only its error.
  std::function<Task<Status>(std::shared_ptr<CommandChannel>)> run_pipe_server;
  // Worker threads of the service's runtime; one per processor when 0.
  unsigned runtime_threads = 0;
  // How taking the data folder (data_folder::take, before the logging opened
  // its file there) went; an error fails the start before the service runs.
  Status data_folder;
};

WatchdogDeps default_watchdog_deps();

std::uint32_t watchdog_control(std::uint32_t control, const ShutdownChannel::Sender& shutdown);

// The service entry's work against a service host: handler, start-pending,
// the run body on a runtime of its own, stopped.
void watchdog_service_entry(platform::ServiceHost& host, const WatchdogDeps& deps);

Task<Status> run_watchdog_service(ShutdownChannel::Receiver shutdown, const WatchdogDeps& deps,
                                  platform::ServiceHost& host);

// Hands the process to the Service Control Manager as KestrumWatchdog and
// returns when that service has stopped.
// `data_folder`: as WatchdogDeps::data_folder.
boost::asio::awaitable<Status> run_watchdog_dispatcher(Status data_folder);

}  // namespace kestrum::watchdog
