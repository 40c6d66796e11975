// The agent as the Windows service KestrumAgent: the dispatcher, the service
// entry with its status reports, the control handler, and the run body that
// does the foreground run's start-up work and then keeps the session, the
// tray pipe and the shutdown bridge going until the service manager asks it
// to stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config.h"
#include "core/metrics_source.h"
#include "core/shutdown_channel.h"
#include "core/timings.h"
#include "platform/error.h"
#include "platform/service_dispatcher.h"

namespace kestrum {
struct AgentState;
}

namespace kestrum::service {

template <class T>
using Task = boost::asio::awaitable<T>;

// What the run body calls of the other subsystems; the entry fills the
// product's own (default_agent_service_deps() gives those within reach of
// this module), tests their stand-ins.
struct AgentServiceDeps {
  Timings timings = default_timings();
  std::filesystem::path config_path;  // the data folder's agent.toml
  std::function<Task<Result<std::optional<AgentConfig>>>()> load_registry_config;
  std::function<Result<AgentConfig>(const std::filesystem::path&)> load_config;
  // How taking the data folder (data_folder::take) went; an error fails the
  // start before anything else, since nothing may be read from or written
  // into a folder that is not the agent's own.
  std::function<Task<Status>()> check_data_dir;
  // Update downloads left by an earlier run that ended in the middle of one.
  std::function<Task<void>()> remove_stale_downloads;
  // Script files left in the temporary folder by runs that went on after an
  // earlier agent had ended.
  std::function<Task<void>()> remove_stale_scripts;
  // At the stop, before the stopped report: waits for a swap in progress and
  // removes the files of downloads that the stop cuts off.
  std::function<Task<void>()> stop_updates;
  // The sensor program; releasing the owner it returns ends the program.
  std::function<Task<std::shared_ptr<void>>()> start_hardware_monitor;
  std::function<std::unique_ptr<MetricsSource>()> make_metrics_collector;
  // Version and ServerUrl under HKLM\SOFTWARE\Kestrum; failures pass silently.
  std::function<Task<void>(std::string server_base)> write_registry_values;
  std::function<Task<void>()> ensure_watchdog;
  std::function<Task<Status>(std::shared_ptr<AgentState>)> run_session;
  std::function<Task<Status>(std::shared_ptr<AgentState>)> run_ipc_server;
  // Worker threads of the service's runtime; one per processor when 0.
  unsigned runtime_threads = 0;
};

AgentServiceDeps default_agent_service_deps();

// The control handler's table: Stop and Shutdown log and send a signal;
// Interrogate is answered; everything else is not implemented.
std::uint32_t agent_service_control(std::uint32_t control, const ShutdownChannel::Sender& shutdown);

// The service entry's work against a service host (the service manager's,
// or a test's): handler, start-pending, the run body on a runtime of its
// own, stop-pending and stopped.
void agent_service_entry(platform::ServiceHost& host, const AgentServiceDeps& deps);

Task<Status> run_service(ShutdownChannel::Receiver shutdown, const AgentServiceDeps& deps,
                         platform::ServiceHost& host);

// One session after another with the fixed pause between them; never returns.
Task<void> service_reconnect_loop(std::shared_ptr<AgentState> state,
                                  std::function<Task<Status>(std::shared_ptr<AgentState>)> session,
                                  std::chrono::milliseconds pause);

// Hands the process to the service manager as KestrumAgent; returns when the
// service has stopped. From a console: "Failed to start service dispatcher".
Status run_agent_service_dispatcher(AgentServiceDeps deps);

}  // namespace kestrum::service
