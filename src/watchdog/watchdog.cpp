/*
 * Two paths. ensure_watchdog_running asks the service manager, through ServiceEnv, to start the
 * KestrumWatchdog service or to create and start it. On the service side, watchdog_service_main
 * registers the control handler, reports start-pending and runs run_watchdog_service on a runtime
 * of its own. That body spawns the pipe server, the monitor (on its own strand) and the shutdown
 * bridge, and each reports its end on one channel. The first end decides the result; when it is
 * not the monitor's, the monitor is cancelled and awaited first. run_watchdog_dispatcher passes
 * the data-folder outcome to the service main through a function-local static.
 */
#include "watchdog/watchdog.h"

#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/logging.h"
#include "core/runtime.h"
#include "platform/blocking.h"
#include "platform/paths.h"
#include "watchdog/alert.h"
#include "watchdog/tray.h"

namespace kestrum::watchdog {

namespace asio = boost::asio;
using platform::ServiceState;

// ------------------------------------------------------------ foreground run

Status ensure_watchdog_running() { return ensure_watchdog_running(services::ServiceEnv{}); }

// The first connection asks only for CONNECT access. The create access is requested only when the
// service cannot be opened.
Status ensure_watchdog_running(const services::ServiceEnv& env) {
  const auto failure = [](const std::error_code& ec, std::string_view text) {
    return Error::from_system(ec).context(std::string(text));
  };
  std::unique_ptr<platform::ServiceManager> manager;
  if (auto ec = env.control->connect(platform::kScmConnect, manager))
    return failure(ec, "ensure_watchdog_running: failed to open SCM (CONNECT)");
  std::unique_ptr<platform::Service> existing;
  // open_service yields an error code, so this branch runs when the service was opened. Any open
  // failure, not just a missing service, falls through to creating it.
  if (!manager->open_service(services::kWatchdogService, platform::kServiceQueryStatus | platform::kServiceStart,
                             existing)) {
    platform::ServiceStatus status;
    if (auto ec = existing->query_status(status))
      return failure(ec, "ensure_watchdog_running: failed to query watchdog status");
    // Any state other than Stopped, pending states included, is left alone and counts as success.
    if (status.state != ServiceState::Stopped) {
      logging::debug(kWatchdogTarget, "Watchdog: {} already running ({})", services::kWatchdogService,
                     platform::service_state_name(status.state));
      return {};
    }
    if (auto ec = existing->start())
      return failure(ec, "ensure_watchdog_running: failed to start existing watchdog service");
    logging::info(kWatchdogTarget, "Watchdog: started existing {} service", services::kWatchdogService);
    return {};
  }
  std::unique_ptr<platform::ServiceManager> creator;
  if (auto ec = env.control->connect(platform::kScmConnect | platform::kScmCreateService, creator))
    return failure(ec, "ensure_watchdog_running: failed to open SCM (CREATE_SERVICE); run as Administrator");
  std::unique_ptr<platform::Service> created;
  if (auto ec = creator->create_service(services::watchdog_service(env, "watchdog-service"),
                                        platform::kServiceChangeConfig | platform::kServiceStart, created))
    return failure(ec, "ensure_watchdog_running: failed to create watchdog service");
  (void)created->set_description("Kestrum Watchdog \u2014 monitors the main agent and restarts it on unexpected stops");
  if (auto ec = created->start())
    return failure(ec, "ensure_watchdog_running: failed to start newly created watchdog service");
  logging::info(kWatchdogTarget, "Watchdog: installed and started {} service", services::kWatchdogService);
  return {};
}

// ------------------------------------------------------------ the service

namespace {

// The caller's text is followed by the shared service-call failure text.
Error call_failed(std::string_view text) { return Error(fmt::format("{}: {}", text, platform::kServiceCallFailed)); }

// MonitorFailed covers a monitor that ended by exception and also a failed receive on the channel.
enum class Ended { Bridge, PipeServer, Monitor, MonitorFailed };
using EndChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Ended)>;

Task<void> pipe_server_task(std::function<Task<Status>(std::shared_ptr<CommandChannel>)> serve,
                            std::shared_ptr<CommandChannel> commands) {
  // serve returns only with an error. That error is logged here, so the task ends normally and
  // reports Ended::PipeServer.
  Status outcome = co_await serve(std::move(commands));
  if (!outcome) logging::error(kHostTarget, "Pipe server error: {}", outcome.error().message());
}

Task<void> watchdog_monitor_task(std::shared_ptr<CommandChannel> commands, MonitorDeps deps) {
  // A stop ends the monitor at its next wait rather than by an exception
  // thrown at whatever it awaits next: a blocking job it awaits borrows its
  // frame and must be waited for to its end.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await run_monitor(*commands, std::move(deps));
}

Task<void> watchdog_shutdown_bridge_task(ShutdownChannel::Receiver shutdown, std::chrono::milliseconds period) {
  // The bridge's end is itself the stop signal; the poll's value is not used.
  const ShutdownChannel::Poll poll = co_await wait_for_shutdown(std::move(shutdown), period);
  (void)poll;
}

Status run_body(ShutdownChannel::Receiver shutdown, const WatchdogDeps& deps, platform::ServiceHost& host,
                std::optional<Runtime>& runtime) {
  // The runtime is kept in the caller's optional, so that after the body returns the entry can
  // still stop its tasks before reporting Stopped.
  auto body = [&] { return run_watchdog_service(std::move(shutdown), deps, host); };
  return run_on_own_runtime(runtime, deps.runtime_threads, body, "Failed to build the watchdog's async runtime",
                            "Watchdog run body failed");
}

}  // namespace

// Stop and shutdown both send on the shutdown channel, interrogate is answered with no error, and
// any other control is reported as not implemented.
std::uint32_t watchdog_control(std::uint32_t control, const ShutdownChannel::Sender& shutdown) {
  switch (control) {
    case platform::kControlStop:
    case platform::kControlShutdown:
      logging::info(kHostTarget, "Watchdog received stop command from SCM");
      shutdown.send();
      return platform::kNoError;
    case platform::kControlInterrogate:
      return platform::kNoError;
    default:
      return platform::kErrorCallNotImplemented;
  }
}

Task<Status> run_watchdog_service(ShutdownChannel::Receiver shutdown, const WatchdogDeps& deps,
                                  platform::ServiceHost& host) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto commands = std::make_shared<CommandChannel>(ex, kCommandChannelCapacity);
  // A failed data folder ends the body before Running is reported. The entry then reports Stopped
  // with exit code 1.
  if (!deps.data_folder) co_return deps.data_folder;
  // report_status returns a nonzero code on failure.
  if (host.report_status({ServiceState::Running, platform::kAcceptStop | platform::kAcceptShutdown, 0,
                          std::chrono::milliseconds(0)}))
    co_return call_failed("Failed to set Running");
  logging::info(kHostTarget, "Kestrum Watchdog service started");

  // There are three slots, one per task, so every try_send of an end fits even once nothing
  // receives any more.
  auto ended = std::make_shared<EndChannel>(ex, 3);
  const auto report = [ended](Ended what) {
    // For the pipe server and the bridge, an exception is ignored and only the end is reported.
    return [ended, what](std::exception_ptr) { ended->try_send(boost::system::error_code{}, what); };
  };
  // The monitor runs on a strand of its own so that the stop can be signalled
  // to it from here without racing its own steps.
  const auto monitor_strand = asio::make_strand(ex);
  // Both the monitor's completion handler and the posted emit hold the signal, which keeps it
  // alive until both have run.
  auto monitor_stop = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(ex, pipe_server_task(deps.run_pipe_server, commands), report(Ended::PipeServer));
  asio::co_spawn(monitor_strand, watchdog_monitor_task(commands, deps.monitor),
                 asio::bind_cancellation_slot(monitor_stop->slot(), [ended, monitor_stop](std::exception_ptr e) {
                   ended->try_send(boost::system::error_code{}, e ? Ended::MonitorFailed : Ended::Monitor);
                 }));
  asio::co_spawn(ex, watchdog_shutdown_bridge_task(std::move(shutdown), deps.timings.service_shutdown_poll),
                 report(Ended::Bridge));

  // A receive error counts as a failed monitor, so it skips the wait for the monitor below.
  const auto [ec, which] = co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
  const Ended first = ec ? Ended::MonitorFailed : which;
  if (first != Ended::Monitor && first != Ended::MonitorFailed) {
    // The stopped report waits for the monitor: its blocking jobs point into
    // it, and the runtime that holds it goes away after the report.
    asio::post(monitor_strand, [monitor_stop] { monitor_stop->emit(asio::cancellation_type::terminal); });
    // Other ends are drained until the monitor's arrives. For example, the bridge ends first, then
    // the pipe server, then the monitor.
    for (;;) {
      const auto [end_ec, what] = co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
      if (end_ec || what == Ended::Monitor || what == Ended::MonitorFailed) break;
    }
  }
  switch (first) {
    case Ended::Bridge:
      logging::info(kHostTarget, "Watchdog shutting down on SCM stop");
      co_return ok_status();
    case Ended::Monitor:
      // StopSelf: an orderly end.
      logging::error(kHostTarget, "Monitor task ended unexpectedly");
      co_return ok_status();
    case Ended::MonitorFailed:
      logging::error(kHostTarget, "Monitor task ended unexpectedly");
      // Returning an error makes the entry report Stopped with exit code 1.
      co_return Error("Monitor task ended unexpectedly");
    case Ended::PipeServer:
      break;
  }
  // The pipe server ends only when it can serve no more: a failure, so that
  // the service manager's recovery actions start the watchdog again.
  logging::error(kHostTarget, "Pipe server task ended unexpectedly");
  co_return Error("Pipe server task ended unexpectedly");
}

void watchdog_service_entry(platform::ServiceHost& host, const WatchdogDeps& deps) {
  // The order is register handler, report StartPending, run the body, stop the runtime's tasks,
  // report Stopped, and destroy the runtime. A failure before StartPending reports no Stopped.
  ShutdownChannel channel;
  std::optional<Error> failure;
  bool pending = false;
  std::optional<Runtime> runtime;
  if (host.register_control_handler(services::kWatchdogService, [sender = channel.sender()](std::uint32_t control) {
        return watchdog_control(control, sender);
      })) {
    failure = call_failed("Failed to register watchdog control handler");
  } else if (host.report_status({ServiceState::StartPending, 0, 0, deps.timings.service_start_wait_hint})) {
    failure = call_failed("Failed to set StartPending");
  } else {
    pending = true;
    if (Status outcome = run_body(channel.receiver(), deps, host, runtime); !outcome) failure = std::move(outcome).error();
  }
  if (failure) logging::error(kHostTarget, "Watchdog service error: {}", failure->message());
  logging::flush();
  // Stopped is reported only after StartPending succeeded, with exit code 1 whenever any failure
  // was recorded.
  if (pending) {
    if (runtime) stop_tasks(*runtime, kHostTarget, deps.timings.service_job_stop_limit);
    (void)host.report_status({ServiceState::Stopped, 0, failure ? 1u : 0u, std::chrono::milliseconds(0)});
  }
  // The runtime is destroyed only after the Stopped report.
  runtime.reset();
}

WatchdogDeps default_watchdog_deps() {
  WatchdogDeps deps;
  // The monitor gets its own copy of the default timings.
  deps.monitor.timings = deps.timings;
  deps.monitor.post_alert = [](std::uint32_t attempts, std::string last_error) -> Task<Status> {
    const AlertOptions options = default_alert_options();
    // The log tail is read on a blocking job before the alert is posted with it.
    auto tail_work = [dir = options.data_dir] { return read_log_tail(dir); };
    std::string tail = co_await platform::run_blocking(std::move(tail_work));
    co_return co_await post_watchdog_alert(attempts, std::move(last_error), std::move(tail), options);
  };
  // The slot lives in the lambda's shared pointer, so the tray map persists between monitor polls.
  // default_tray_env is rebuilt on every pass.
  auto slot = std::make_shared<std::optional<TraySupervisor>>();
  deps.monitor.supervise_tray = [slot]() -> Task<void> {
    auto pass = [slot] { supervise_tray(*slot, default_tray_env()); };
    co_await platform::run_blocking(std::move(pass));
  };
  deps.run_pipe_server = [](std::shared_ptr<CommandChannel> commands) {
    return run_watchdog_pipe_server(std::move(commands));
  };
  return deps;
}

namespace {
Status& data_folder_outcome() {
  // run_watchdog_dispatcher writes this before the dispatcher starts, and watchdog_service_main
  // reads it.
  static Status outcome;
  return outcome;
}

void watchdog_service_main(int, wchar_t**) {
  std::unique_ptr<platform::ServiceHost> host = platform::make_system_service_host();
  // The deps are built once, on the first service main call, and copy the data-folder outcome as
  // it stands then.
  static const WatchdogDeps deps = [] {
    WatchdogDeps d = default_watchdog_deps();
    d.data_folder = data_folder_outcome();
    return d;
  }();
  watchdog_service_entry(*host, deps);
}
}  // namespace

boost::asio::awaitable<Status> run_watchdog_dispatcher(Status data_folder) {
  data_folder_outcome() = std::move(data_folder);
  // This returns when the service has stopped.
  Status status = platform::run_service_dispatcher(L"KestrumWatchdog", &watchdog_service_main);
  // On failure, the dispatcher's own error is replaced by a fixed text.
  if (!status) co_return Error(fmt::format("Watchdog service dispatcher failed: {}", platform::kServiceCallFailed));
  co_return status;
}

}  // namespace kestrum::watchdog
