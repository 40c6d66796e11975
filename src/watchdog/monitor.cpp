#include "watchdog/monitor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/logging.h"
#include "platform/blocking.h"
#include "watchdog/alert.h"

namespace kestrum::watchdog {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using platform::ServiceState;

namespace {

constexpr std::string_view kTarget = kMonitorTarget;
// The pause before restart attempt n, in back-off steps (seconds).
constexpr std::uint64_t kBackoffSteps[kRestartLimit] = {30, 60, 120};

Error call_failed() { return Error(std::string(platform::kServiceCallFailed)); }
Error wrapped(std::string_view text) { return call_failed().context(std::string(text)); }

// Whether the watchdog is stopping: the service's stop cancels the monitor,
// which then ends at its next wait instead of starting anything new.
Task<bool> stop_requested() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Returns at once when the watchdog is stopping: a stop that came while a
// blocking job ran has no wait of its own to cut short.
Task<void> sleep_for(std::chrono::milliseconds d) {
  if (co_await stop_requested()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The latest instant the clock can hold at or before now + d.
Clock::time_point saturating_add(Clock::time_point now, std::chrono::milliseconds unit, std::uint64_t count) {
  const auto room = (Clock::time_point::max() - now) / unit;
  if (count >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(unit * static_cast<std::int64_t>(count));
}

// What the loop keeps between polls.
struct LoopState {
  std::uint32_t consecutive_failures = 0;
  bool alert_posted = false;
  ExitCode last_exit_code;
  std::optional<Clock::time_point> suppressed_until;
  bool no_agent_key_logged = false;
};

}  // namespace

std::string ExitCode::text() const {
  return fmt::format("{}({})", service_specific ? "ServiceSpecific" : "Win32", value);
}

Result<MainServiceState> query_main_service_state(const services::ServiceEnv& env) {
  std::unique_ptr<platform::ServiceManager> manager;
  if (env.control->connect(platform::kScmConnect, manager)) return wrapped("Failed to open SCM");
  std::unique_ptr<platform::Service> service;
  if (manager->open_service(services::kAgentService, platform::kServiceQueryStatus, service))
    return wrapped("Failed to open main agent service");
  platform::ServiceStatus status;
  if (service->query_status(status)) return wrapped("Failed to query main agent status");
  MainServiceState state;
  if (status.state != ServiceState::Stopped) return state;
  if (status.win32_exit_code == platform::kErrorServiceSpecificError) {
    state.kind = MainServiceState::Kind::StoppedWithExit;
    state.exit = {true, status.service_specific_exit_code};
  } else if (status.win32_exit_code != 0) {
    state.kind = MainServiceState::Kind::StoppedWithExit;
    state.exit = {false, status.win32_exit_code};
  } else {
    state.kind = MainServiceState::Kind::StoppedClean;
  }
  return state;
}

Task<Status> restart_main_service(const MonitorDeps& deps) {
  // Captured by pointer: the jobs run on other threads while this frame waits.
  const services::ServiceEnv* env = &deps.env;
  logging::info(kTarget, "Watchdog: stopping {} for restart", services::kAgentService);
  // Each step blocks in the service manager, so it runs on the blocking pool.
  // The manager handle belongs to this frame and the jobs only borrow it: a
  // job's callable may be destroyed on the pool after this frame resumed, so
  // an owning capture would close the handle after the routine returned.
  // run_blocking waits for every job, so the borrow never outlives the frame.
  std::unique_ptr<platform::ServiceManager> owned_manager;
  std::unique_ptr<platform::ServiceManager>* manager = &owned_manager;
  // Named before the co_await: GCC 12 loses a capturing lambda's captures
  // when the temporary is an argument in the awaited expression.
  auto stop_work = [env, manager]() -> Status {
    if (env->control->connect(platform::kScmConnect, *manager)) return wrapped("Failed to open SCM");
    std::unique_ptr<platform::Service> service;
    if ((*manager)->open_service(services::kAgentService, platform::kServiceQueryStatus | platform::kServiceStop,
                                 service))
      return wrapped("Failed to open service for stop");
    platform::ServiceStatus status;
    if (service->query_status(status)) return call_failed();
    if (status.state != ServiceState::Stopped && status.state != ServiceState::StopPending && service->stop()) {
      logging::warn(kTarget, "Watchdog: SCM stop failed ({}), falling back to sc.exe", platform::kServiceCallFailed);
      (void)env->tool("sc", {"stop", std::string(services::kAgentService)});
    }
    return {};
  };
  Status stopped = co_await platform::run_blocking(std::move(stop_work));
  if (!stopped) co_return stopped;

  const Clock::time_point deadline = deps.now() + deps.timings.watchdog_stop_wait;
  for (;;) {
    co_await sleep_for(deps.timings.watchdog_stop_poll);
    if (co_await stop_requested()) co_return Error("Watchdog is stopping");
    auto poll_work = [manager]() -> Result<bool> {
      std::unique_ptr<platform::Service> service;
      if ((*manager)->open_service(services::kAgentService, platform::kServiceQueryStatus, service))
        return wrapped("Failed to open service for status poll");
      platform::ServiceStatus status;
      if (service->query_status(status)) return call_failed();
      return status.state == ServiceState::Stopped;
    };
    Result<bool> is_stopped = co_await platform::run_blocking(std::move(poll_work));
    if (!is_stopped) co_return std::move(is_stopped).error();
    if (*is_stopped) break;
    if (deps.now() >= deadline) {
      logging::warn(kTarget, "Watchdog: main service did not stop within 15 s; proceeding with start anyway");
      break;
    }
  }

  logging::info(kTarget, "Watchdog: starting {}", services::kAgentService);
  auto start_work = [manager]() -> Status {
    std::unique_ptr<platform::Service> service;
    if ((*manager)->open_service(services::kAgentService, platform::kServiceStart, service))
      return wrapped("Failed to open service for start");
    if (service->start()) return wrapped("Failed to start main service");
    return {};
  };
  co_return co_await platform::run_blocking(std::move(start_work));
}

namespace {

// The alert is made of the caller's steps (reading the log tail on the
// blocking pool, then the request), and a stop reaches only the step in
// flight: one that came while the tail was read would leave the request to
// run its whole time-out. Within the alert every further await therefore
// fails once the stop has come, wherever it came. That ends no blocking job
// early: a job runs to its end before the next await is reached.
Task<Status> post_alert_until_stopped(MonitorDeps& deps, std::uint32_t restart_attempts, const std::string& last_error) {
  co_await asio::this_coro::throw_if_cancelled(true);
  bool stopped = false;
  Status posted = ok_status();
  try {
    posted = co_await deps.post_alert(restart_attempts, last_error);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    stopped = true;
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  if (stopped) co_return Error("Watchdog is stopping");
  co_return posted;
}

Task<void> poll(MonitorDeps& deps, LoopState& s) {
  if (s.suppressed_until && deps.now() < *s.suppressed_until) {
    logging::info(kTarget, "Watchdog monitor: suppression active, skipping poll");
    co_return;
  }
  const services::ServiceEnv* env = &deps.env;
  auto query_work = [env] { return query_main_service_state(*env); };
  Result<MainServiceState> state = co_await platform::run_blocking(std::move(query_work));
  const std::string_view name = services::kAgentService;
  if (!state) {
    logging::warn(kTarget, "Watchdog: failed to query SCM: {}", state.error().message());
  } else if (state->kind == MainServiceState::Kind::Running) {
    if (s.consecutive_failures != 0)
      logging::info(kTarget, "Watchdog: {} is running again after {} failure(s)", name, s.consecutive_failures);
    s.consecutive_failures = 0;
    s.alert_posted = false;
  } else if (state->kind == MainServiceState::Kind::StoppedClean) {
    if (s.consecutive_failures != 0)
      logging::info(kTarget, "Watchdog: {} stopped cleanly after {} failure(s); resetting counter", name,
                    s.consecutive_failures);
    else
      logging::debug(kTarget, "Watchdog: {} stopped cleanly (exit 0), not restarting", name);
    s.consecutive_failures = 0;
    s.alert_posted = false;
  } else {
    s.last_exit_code = state->exit;
    const std::uint32_t n = ++s.consecutive_failures;
    logging::warn(kTarget, "Watchdog: {} stopped unexpectedly (exit: {}, failure #{})", name, s.last_exit_code.text(), n);
    if (n <= kRestartLimit) {
      const std::uint64_t steps = kBackoffSteps[n - 1];
      logging::info(kTarget, "Watchdog: waiting {}s before restart attempt {}", steps, n);
      const auto backoff = deps.timings.watchdog_restart_backoff_step * static_cast<std::int64_t>(steps);
      co_await sleep_for(backoff);
      if (co_await stop_requested()) co_return;
      if (Status restarted = co_await restart_main_service(deps); !restarted)
        logging::error(kTarget, "Watchdog: restart attempt {} failed: {}", n, restarted.error().message());
      else
        logging::info(kTarget, "Watchdog: restart attempt {} issued", n);
    } else if (!s.alert_posted) {
      logging::warn(kTarget, "Watchdog: all {} restart attempts exhausted; posting alert", kRestartLimit);
      const std::string last_error =
          fmt::format("Service {} stopped unexpectedly (exit: {}) and did not recover after {} restart attempts", name,
                      s.last_exit_code.text(), kRestartLimit);
      Status posted = co_await post_alert_until_stopped(deps, n, last_error);
      if (co_await stop_requested()) co_return;
      if (posted) {
        s.alert_posted = true;
        logging::info(kTarget, "Watchdog: alert posted to server");
      } else if (posted.error().message() != kNoAgentKeyError || !s.no_agent_key_logged) {
        // A console install stores no alert key, and that does not change
        // between polls: once per start is enough.
        s.no_agent_key_logged = s.no_agent_key_logged || posted.error().message() == kNoAgentKeyError;
        logging::error(kTarget, "Watchdog: failed to post alert: {}", posted.error().message());
      }
    }
  }
  co_await deps.supervise_tray();
}

// True when the monitor is to end.
Task<bool> handle(MonitorDeps& deps, LoopState& s, const watchdog_pipe::WatchdogCommand& command) {
  using C = watchdog_pipe::WatchdogCommand;
  if (const auto* restart = std::get_if<C::RestartMainService>(&command.value)) {
    logging::info(kTarget, "Watchdog: IPC restart request (update_id={})",
                  restart->update_id ? fmt::format("Some({})", restart->update_id->to_string()) : std::string("None"));
    s.suppressed_until = deps.now() + deps.timings.watchdog_restart_window;
    if (Status restarted = co_await restart_main_service(deps); restarted) {
      logging::info(kTarget, "Watchdog: IPC-triggered restart complete");
    } else {
      s.suppressed_until = deps.now();
      logging::error(kTarget, "Watchdog: IPC-triggered restart failed: {}", restarted.error().message());
    }
    co_return false;
  }
  if (const auto* suppress = std::get_if<C::SuppressMonitoring>(&command.value)) {
    s.suppressed_until = saturating_add(deps.now(), deps.timings.watchdog_suppress_unit, suppress->duration_secs);
    logging::info(kTarget, "Watchdog: monitoring suppressed for {}s", suppress->duration_secs);
    co_return false;
  }
  if (std::holds_alternative<C::StopSelf>(command.value)) {
    logging::info(kTarget, "Watchdog: received StopSelf command, exiting monitor");
    co_return true;
  }
  if (const auto* update = std::get_if<C::PerformUpdate>(&command.value)) {
    logging::debug(kTarget, "Watchdog: PerformUpdate IPC received (update_id={}); handled by updater",
                   update->update_id.to_string());
    co_return false;
  }
  logging::warn(kTarget, "Watchdog monitor: received RunInUserSession/GetActiveSessions via command channel (unexpected)");
  co_return false;
}

}  // namespace

Task<void> run_monitor(CommandChannel& commands, MonitorDeps deps) {
  LoopState s;
  const auto executor = co_await asio::this_coro::executor;
  co_await sleep_for(deps.timings.watchdog_poll_interval);
  if (co_await stop_requested()) co_return;

  // Polls keep their own schedule: a command is handled between polls but
  // never moves the next one, so steady commands cannot starve the polls.
  Clock::time_point next_poll = Clock::now() + deps.timings.watchdog_poll_interval;
  asio::steady_timer timer(executor);
  for (;;) {
    if (co_await stop_requested()) co_return;
    timer.expires_at(next_poll);
    // Both waits may complete in the same turn; the group reports each one's
    // outcome, so a command the pipe has already acknowledged is carried out
    // even when the poll tick won the race.
    auto [order, timer_ec, receive_ec, command] =
        co_await asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                         commands.async_receive(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (co_await stop_requested()) co_return;
    const bool ticked = order[0] == 0 || !timer_ec;
    const bool received = !receive_ec;
    if (ticked) {
      co_await poll(deps, s);
      next_poll = Clock::now() + deps.timings.watchdog_poll_interval;
    }
    if (received) {
      if (co_await handle(deps, s, command)) co_return;
    } else if (receive_ec != asio::error::operation_aborted &&
               receive_ec != asio::experimental::error::channel_cancelled) {
      logging::info(kTarget, "Watchdog monitor: command channel closed, exiting");
      co_return;
    }
  }
}

}  // namespace kestrum::watchdog
