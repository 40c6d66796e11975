/*
 * Runs the agent as a system service. The dispatcher stores the dependencies and hands control to
 * the platform's service dispatcher, whose callback reaches agent_service_entry; that registers a
 * control handler turning stop and shutdown into a shutdown signal, reports start-pending and runs
 * run_service on a runtime of its own. run_service checks the data folder, loads configuration
 * from the registry or from the file, builds the shared AgentState, reports running and spawns the
 * reconnect loop, the IPC server and the shutdown bridge, returning when the first watched task
 * ends. Each step is a replaceable function in AgentServiceDeps, filled by
 * default_agent_service_deps.
 */
#include "service/agent_service.h"

#include <exception>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/agent_services.h"
#include "core/data_folder.h"
#include "core/ipc.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/server_address.h"
#include "core/state.h"
#include "core/version.h"
#include "platform/blocking.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/utf8.h"
#include "service/service_control.h"
#include "service/updater.h"
#include "service/watchdog_installer.h"
#include "session/enroll.h"

namespace kestrum::service {

namespace asio = boost::asio;
using platform::ServiceState;
using platform::StatusReport;

namespace {

// Only the running report accepts stop and shutdown; the pending reports take their wait hints
// from Timings, and the stopped report carries 1 in its third field after a failure, else 0.
StatusReport start_pending(const Timings& t) { return {ServiceState::StartPending, 0, 0, t.service_start_wait_hint}; }
StatusReport running() {
  return {ServiceState::Running, platform::kAcceptStop | platform::kAcceptShutdown, 0, std::chrono::milliseconds(0)};
}
StatusReport stop_pending(const Timings& t) { return {ServiceState::StopPending, 0, 0, t.service_stop_wait_hint}; }
StatusReport stopped(bool failed) { return {ServiceState::Stopped, 0, failed ? 1u : 0u, std::chrono::milliseconds(0)}; }

// Which watched task ended first; the channel holds two values so that both completion handlers
// can post without waiting for a reader.
enum class Ended { Bridge, Reconnect };
using EndChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Ended)>;

asio::awaitable<void> service_shutdown_bridge(ShutdownChannel::Receiver shutdown, std::chrono::milliseconds period) {
  // Either outcome ends the bridge, and run_service treats the bridge's end as a graceful stop;
  // only the log line differs.
  const ShutdownChannel::Poll poll = co_await wait_for_shutdown(std::move(shutdown), period);
  if (poll == ShutdownChannel::Poll::Signal)
    logging::info(kTarget, "Shutdown signal received");
  else
    logging::warn(kTarget, "Shutdown channel disconnected");
}

asio::awaitable<void> service_ipc_server_task(std::function<Task<Status>(std::shared_ptr<AgentState>)> serve,
                                              std::shared_ptr<AgentState> state) {
  // A failing IPC server is only logged: the task runs detached and unwatched, so the service
  // keeps running without IPC.
  Status outcome = co_await serve(std::move(state));
  if (!outcome) logging::error(kTarget, "IPC server error: {}", outcome.error().message());
}

// Runs the body on a runtime of the service's own; the runtime is handed back
// so that its tasks are stopped, and their blocking jobs waited for, before
// the stopped report, and dropped only after it.
Status run_body(ShutdownChannel::Receiver shutdown, const AgentServiceDeps& deps, platform::ServiceHost& host,
                std::optional<Runtime>& runtime) {
  auto body = [&] { return run_service(std::move(shutdown), deps, host); };
  return run_on_own_runtime(runtime, deps.runtime_threads, body, "Failed to create the service's async runtime",
                            "Service run body failed");
}

}  // namespace

std::uint32_t agent_service_control(std::uint32_t control, const ShutdownChannel::Sender& shutdown) {
  switch (control) {
    // Stop and shutdown only send the signal and return at once; the service ends when run_service
    // sees it. Interrogate is accepted with no action, and any other code is refused as not
    // implemented.
    case platform::kControlStop:
      logging::info(kTarget, "Received stop command from SCM");
      shutdown.send();
      return platform::kNoError;
    case platform::kControlShutdown:
      logging::info(kTarget, "Received shutdown command from SCM");
      shutdown.send();
      return platform::kNoError;
    case platform::kControlInterrogate:
      return platform::kNoError;
    default:
      return platform::kErrorCallNotImplemented;
  }
}

void agent_service_entry(platform::ServiceHost& host, const AgentServiceDeps& deps) {
  ShutdownChannel channel;
  std::optional<Error> failure;
  bool pending = false;
  std::optional<Runtime> runtime;
  // The handler holds its own sender, so the service manager can signal through it while the body
  // runs.
  if (auto ec = host.register_control_handler(services::kAgentService,
                                              [sender = channel.sender()](std::uint32_t control) {
                                                return agent_service_control(control, sender);
                                              })) {
    // A failure here or at start-pending leaves pending false, so no stop-pending or stopped
    // report follows.
    failure = Error::from_system(ec).context("Failed to register service control handler");
  } else if (auto report = host.report_status(start_pending(deps.timings))) {
    failure = Error::from_system(report).context("Failed to set StartPending status");
  } else {
    pending = true;
    if (Status outcome = run_body(channel.receiver(), deps, host, runtime); !outcome) failure = std::move(outcome).error();
  }
  // The process may end as soon as the service manager has the stopped
  // report, so the reason goes to the log file first.
  if (failure) logging::error(kTarget, "Service error: {}", failure->message());
  logging::flush();
  if (pending) {
    // Once start-pending is out, every way out ends in stopped: a service
    // left pending could not even be stopped.
    (void)host.report_status(stop_pending(deps.timings));
    // Tasks still running on the service's runtime are stopped between the two reports, bounded by
    // service_job_stop_limit.
    if (runtime) stop_tasks(*runtime, kTarget, deps.timings.service_job_stop_limit);
    (void)host.report_status(stopped(failure.has_value()));
  }
  runtime.reset();
}

Task<void> service_reconnect_loop(std::shared_ptr<AgentState> state,
                                  std::function<Task<Status>(std::shared_ptr<AgentState>)> session,
                                  std::chrono::milliseconds pause) {
  // One timer serves every round of the loop.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    logging::info(kTarget, "Connecting to server...");
    Status outcome = co_await session(state);
    // A normal close and an error both lead to a pause and a new attempt; the loop has no exit, so
    // its coroutine ends only through an exception.
    if (outcome)
      logging::warn(kTarget, "WebSocket connection closed normally, reconnecting...");
    else
      logging::error(kTarget, "WebSocket error: {}, reconnecting in 10 seconds...", outcome.error().message());
    timer.expires_after(pause);
    // as_tuple hands a cancelled wait back as an error code instead of throwing it, and the result
    // is ignored, so the next round starts anyway.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Task<Status> run_service(ShutdownChannel::Receiver shutdown, const AgentServiceDeps& deps,
                         platform::ServiceHost& host) {
  // Optional steps are skipped when their function is empty; a data folder failure stops start-up
  // before any configuration is read.
  if (deps.check_data_dir) {
    Status folder = co_await deps.check_data_dir();
    if (!folder) co_return folder;
  }
  if (deps.remove_stale_downloads) co_await deps.remove_stale_downloads();
  if (deps.remove_stale_scripts) co_await deps.remove_stale_scripts();

  // Three outcomes: an error stops the service, an empty optional falls back to the config file,
  // and a value is used as it is.
  auto registry = co_await deps.load_registry_config();
  if (!registry) {
    const std::string reason = registry.error().message();
    logging::error(kTarget, "Registry/enrollment error: {}", reason);
    co_return std::move(registry).error().context(fmt::format("Registry/enrollment failed: {}", reason));
  }
  std::optional<AgentConfig> config = std::move(*registry);
  if (config) {
    logging::info(kTarget, "Using MSI/registry configuration (site_id from HKLM\\SOFTWARE\\Kestrum)");
  } else {
    const std::string path = platform::path_text(deps.config_path);
    Result<AgentConfig> loaded = deps.load_config(deps.config_path);
    if (!loaded) {
      const std::string reason = loaded.error().message();
      logging::error(kTarget, "Failed to load config from {}: {}", path, reason);
      co_return std::move(loaded).error().context(fmt::format("Config load failed: {}", reason));
    }
    config = std::move(*loaded);
    logging::info(kTarget, "Config loaded from {}", path);
  }
  logging::info(kTarget, "Kestrum Agent service starting...");
  logging::info(kTarget, "Server URL: {}", config->server.url);

  // Only the monitor's lifetime is kept; resetting this pointer is what ends it.
  std::shared_ptr<void> hardware_monitor = co_await deps.start_hardware_monitor();
  std::unique_ptr<MetricsSource> collector = deps.make_metrics_collector();
  logging::info(kTarget, "Metrics collector initialized");
  auto state = std::make_shared<AgentState>(*config, std::move(collector));

  // The registry gets the server's base address, derived from its URL, not the URL itself.
  co_await deps.write_registry_values(server_address::base_address_of(state->config.server.url));
  co_await deps.ensure_watchdog();

  // No tasks exist yet, so releasing the state and the monitor is all the cleanup a failed running
  // report needs.
  if (auto ec = host.report_status(running())) {
    state.reset();
    hardware_monitor.reset();
    co_return Error::from_system(ec).context("Failed to set Running status");
  }

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Only the reconnect loop and the bridge post to the channel; the IPC task is detached and
  // cannot end the service.
  auto ended = std::make_shared<EndChannel>(ex, 2);
  asio::co_spawn(ex, service_reconnect_loop(state, deps.run_session, deps.timings.service_reconnect_pause),
                 [ended](std::exception_ptr) { ended->try_send(boost::system::error_code{}, Ended::Reconnect); });
  asio::co_spawn(ex, service_ipc_server_task(deps.run_ipc_server, state), asio::detached);
  asio::co_spawn(ex, service_shutdown_bridge(std::move(shutdown), deps.timings.service_shutdown_poll),
                 [ended](std::exception_ptr) { ended->try_send(boost::system::error_code{}, Ended::Bridge); });

  // Only the first value is read; whichever task ends second posts into the remaining slot, which
  // is never read.
  const auto [ec, which] = co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
  // The tasks keep their own references and run on until the service entry
  // stops the runtime; only the sensor program ends here.
  state.reset();
  hardware_monitor.reset();
  // Updates are stopped on both the graceful and the failing way out.
  if (deps.stop_updates) co_await deps.stop_updates();
  if (!ec && which == Ended::Bridge) {
    logging::info(kTarget, "Service shutting down gracefully");
    co_return ok_status();
  }
  // The session loop never ends by itself: its end is a failure, reported as
  // such so that the watchdog and the recovery actions restart the service.
  logging::error(kTarget, "WebSocket task ended unexpectedly");
  co_return Error("WebSocket task ended unexpectedly");
}

AgentServiceDeps default_agent_service_deps() {
  AgentServiceDeps deps;
  deps.config_path = platform::data_dir() / "agent.toml";
  deps.load_registry_config = [] { return enroll::load_registry_config(); };
  deps.load_config = [](const std::filesystem::path& path) { return load_owned_config(path); };
  // Taking the data folder blocks, so it runs on a blocking worker; its result is reported only on
  // success.
  deps.check_data_dir = []() -> Task<Status> {
    Result<data_folder::Taken> taken =
        co_await platform::run_blocking([] { return data_folder::take(platform::data_dir()); });
    if (!taken) co_return std::move(taken).error();
    data_folder::report(*taken);
    co_return ok_status();
  };
  // Timings are captured by value here, so a later change to deps.timings does not reach this
  // step.
  deps.remove_stale_downloads = [timings = deps.timings]() -> Task<void> {
    co_await platform::run_blocking(
        [bound = timings.update_download_timeout] { updater::remove_stale_downloads(platform::data_dir(), bound); });
  };
  deps.stop_updates = []() -> Task<void> { co_await platform::run_blocking([] { updater::stop_updates(); }); };
  deps.write_registry_values = [](std::string server_base) -> Task<void> {
    auto work = [server_base = std::move(server_base)] {
      namespace reg = platform::registry;
      const auto write = [](std::string_view name, std::string_view text) {
        reg::Key key;
        reg::Disposition disposition{};
        // A nonzero result from creating the key skips the write, and a failed set_value is
        // ignored, so registry trouble does not stop start-up.
        if (enroll::create_agent_registry_key(key, disposition)) return;
        (void)key.set_value(name, reg::string_value(text));
      };
      write("Version", agent_version());
      write("ServerUrl", server_base);
    };
    co_await platform::run_blocking(std::move(work));
  };
  deps.ensure_watchdog = []() -> Task<void> {
    co_await platform::run_blocking([] { ensure_watchdog_service(services::ServiceEnv{}); });
  };
  deps.run_ipc_server = [](std::shared_ptr<AgentState> state) { return ipc::run_ipc_server(std::move(state)); };
  return deps;
}

namespace {
AgentServiceDeps& stored_deps() {
  // The platform calls the service main with arguments only, so the dependencies wait here, in
  // storage that lives as long as the process.
  static AgentServiceDeps deps;
  return deps;
}

void agent_service_main(int, wchar_t**) {
  std::unique_ptr<platform::ServiceHost> host = platform::make_system_service_host();
  agent_service_entry(*host, stored_deps());
}
}  // namespace

Status run_agent_service_dispatcher(AgentServiceDeps deps) {
  // Must be stored before the dispatcher starts, since agent_service_main can run as soon as it
  // does.
  stored_deps() = std::move(deps);
  return platform::run_service_dispatcher(L"KestrumAgent", &agent_service_main)
      .context("Failed to start service dispatcher");
}

}  // namespace kestrum::service
