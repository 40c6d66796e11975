/*
 * Runs the agent in console mode. It loads the configuration from the registry, or else from the
 * file, starts the hardware monitor and the watchdog, then spawns four tasks on the current
 * executor that share one AgentState. The tasks are a reconnect loop, a metrics log loop, an IPC
 * server and an interrupt waiter. Three of them report their end into a channel. run_agent waits
 * for the first report, logs its cause and returns success. The reconnect loop runs sessions
 * endlessly with backoff between them and marks the state disconnected after each one. The metrics
 * loop samples on a fixed schedule and logs only while connected.
 */
#include "entry/run.h"

#include <charconv>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "actions/scripts.h"
#include "core/backoff.h"
#include "core/config.h"
#include "session/enroll.h"
#include "core/ipc.h"
#include "core/logging.h"
#include "telemetry/collector.h"
#include "telemetry/ohw.h"
#include "platform/blocking.h"
#include "platform/interrupt.h"
#include "platform/utf8.h"
#include "core/state.h"
#include "entry/session_wiring.h"
#include "session/websocket.h"
#include "watchdog/watchdog.h"

namespace kestrum {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kestrum_agent";

// Only the sub-second part of the wall clock, passed to the backoff as a varying input: at
// 1700000000.25 s past the epoch it gives 250000000.
std::uint32_t wall_clock_subsec_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0 rather than a negative remainder.
  if (since_epoch.count() < 0) return 0;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return static_cast<std::uint32_t>(nanos % 1'000'000'000);
}

// Each duration becomes a whole count of reconnect steps, truncated: 2500 ms with a 1000 ms step
// gives 2.
backoff::Schedule schedule_of(const Timings& t) {
  const auto steps = [&t](std::chrono::milliseconds d) {
    return static_cast<std::uint64_t>(d / t.reconnect_step);
  };
  return {.base_steps = steps(t.reconnect_base),
          .cap_steps = steps(t.reconnect_cap),
          .stable_steps = steps(t.reconnect_stable_session)};
}

}  // namespace

asio::awaitable<void> console_reconnect_loop(std::shared_ptr<AgentState> state, ReconnectOptions options) {
  // Each hook the caller left empty gets the real one: a WebSocket session with these timings and
  // the default actions, the steady clock, and the wall-clock nanoseconds.
  if (!options.session)
    options.session = [timings = options.timings](std::shared_ptr<AgentState> s) {
      transport::SessionOptions session;
      session.timings = timings;
      session.actions = std::make_shared<const transport::SessionActions>(transport::default_session_actions());
      return transport::run_websocket_session(std::move(s), std::move(session));
    };
  if (!options.monotonic_now) options.monotonic_now = [] { return std::chrono::steady_clock::now(); };
  if (!options.subsec_nanos) options.subsec_nanos = &wall_clock_subsec_nanos;
  const Timings& timings = options.timings;
  const backoff::Schedule schedule = schedule_of(timings);
  asio::steady_timer pause(co_await asio::this_coro::executor);

  // The attempt count lives across sessions: after_session takes the previous one with the
  // session's length and returns the next.
  std::uint32_t attempt = 0;
  for (;;) {
    const auto started = options.monotonic_now();
    logging::info(kTarget, "Connecting to server...");
    Status outcome = co_await options.session(state);
    if (!outcome)
      logging::error(kTarget, "WebSocket error: {}", outcome.error().message());
    else
      logging::warn(kTarget, "WebSocket connection closed normally, reconnecting...");

    {
      // The flag is cleared under the write lock, and the lock is released before subscribers are
      // told, so any status read after the notice sees false.
      auto connected = co_await state->connected.write();
      *connected = false;
    }
    co_await notify_status_subscribers(*state, false);

    // The session's length in whole steps: a 12.7 s session with a 1 s step counts as 12.
    const auto elapsed_steps = static_cast<std::uint64_t>((options.monotonic_now() - started) / timings.reconnect_step);
    const backoff::Step step = backoff::after_session(attempt, elapsed_steps, options.subsec_nanos(), schedule);
    attempt = step.attempt;
    logging::warn(kTarget, "Reconnecting in {}s (attempt {}, ceiling {}s)", step.delay, step.attempt, step.ceiling);
    pause.expires_after(step.delay * timings.reconnect_step);
    // as_tuple turns a cancelled wait into an ignored error code instead of an exception, so the
    // loop has no exit of its own.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> metrics_log_loop(std::shared_ptr<AgentState> state, Timings timings) {
  // Ticks that fall due during a slow collection are not skipped: the next
  // deadlines are already past, so the collections follow one another until
  // the schedule has caught up.
  const auto period = steps_to_duration(state->config.metrics.interval_seconds, timings.metrics_log_step);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  // The first deadline is now, so the first sample is taken at once.
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    tick.expires_at(deadline);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    // The next deadline counts from the previous deadline, not from the wake-up time: with a 60 s
    // period the samples fall at 0, 60 and 120 s even if one collection takes 5 s.
    deadline = deadline_after(deadline, period);

    const metrics::MetricsPayload sample = co_await state->metrics->collect(TrafficBaseline::keep);
    bool connected = false;
    {
      // The flag is copied under the read lock, and the lock is released before logging.
      auto guard = co_await state->connected.read();
      connected = *guard;
    }
    if (connected)
      logging::info(kTarget, "Metrics: CPU={:.1f}%, Mem={:.1f}%, Disk={:.1f}%", sample.cpu_percent,
                    sample.memory_percent, sample.disk_percent);
  }
}

namespace {

enum class RunEvent { Interrupt, ReconnectEnded, MetricsEnded };
using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, RunEvent)>;

// Spawns a task whose end, however it comes, is reported as `event`.
template <typename Task>
void spawn_reporting(const asio::any_io_executor& ex, Task task, std::shared_ptr<EventChannel> events,
                     RunEvent event) {
  // The exception pointer is ignored, so a throw and a normal return are reported alike. Three
  // reporters and a capacity of 3 let each reporter's try_send find room.
  asio::co_spawn(ex, std::move(task), [events = std::move(events), event](std::exception_ptr) {
    events->try_send(boost::system::error_code{}, event);
  });
}

asio::awaitable<void> wait_for_interrupt_or_failure() {
  try {
    co_await platform::wait_for_interrupt();
  } catch (const std::exception&) {
    // No handler could be registered: the interrupt counts as having come.
  }
}

}  // namespace

asio::awaitable<Status> run_agent(std::filesystem::path config_path, std::optional<ConfigRead> read) {
  logging::info(kTarget, "Kestrum Agent starting...");
  const std::chrono::milliseconds stale_script_age = default_timings().stale_script_age;
  // Stale script files are cleared before the configuration is read.
  co_await remove_stale_script_files(stale_script_age);

  auto registry = co_await enroll::load_registry_config();
  // Only a failed registry read ends the run; an empty result falls through to the file.
  if (!registry) co_return std::move(registry).error();
  std::optional<AgentConfig> config = std::move(*registry);
  if (config) {
    logging::info(kTarget, "Using MSI/registry configuration (site_id from HKLM\\SOFTWARE\\Kestrum)");
  } else {
    auto loaded = read ? load_agent_config(config_path, *read) : load_agent_config(config_path);
    if (!loaded) co_return std::move(loaded).error();
    config = std::move(*loaded);
    logging::info(kTarget, "Loaded configuration from {}", platform::path_text(config_path));
  }
  logging::info(kTarget, "Server URL: {}", config->server.url);

  // The handle is held for the whole run and may be empty.
  std::optional<ohw::HardwareMonitorHandle> hardware_monitor = co_await ohw::start_hardware_monitor();

  // The watchdog check blocks, so it runs off the executor; its failure is only logged.
  const Status watchdog = co_await platform::run_blocking([] { return watchdog::ensure_watchdog_running(); });
  if (!watchdog)
    logging::warn(kTarget, "Failed to start watchdog service (non-fatal): {}", watchdog.error().message());

  auto collector = std::make_unique<metrics::MetricsCollector>();
  logging::info(kTarget, "Metrics collector initialized");

  auto state = std::make_shared<AgentState>(*config, std::move(collector));

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto events = std::make_shared<EventChannel>(ex, 3);
  spawn_reporting(ex, console_reconnect_loop(state), events, RunEvent::ReconnectEnded);
  spawn_reporting(ex, metrics_log_loop(state), events, RunEvent::MetricsEnded);
  // The IPC server is detached and not reported, so its end never ends the run.
  asio::co_spawn(ex, ipc::console_ipc_server_task(state), asio::detached);
  spawn_reporting(ex, wait_for_interrupt_or_failure(), events, RunEvent::Interrupt);

  const std::tuple<boost::system::error_code, RunEvent> first =
      co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
  // An error from the channel itself is handled as an interrupt.
  switch (std::get<0>(first) ? RunEvent::Interrupt : std::get<1>(first)) {
    case RunEvent::Interrupt:
      logging::info(kTarget, "Received shutdown signal");
      break;
    case RunEvent::ReconnectEnded:
      logging::error(kTarget, "WebSocket task ended unexpectedly");
      break;
    case RunEvent::MetricsEnded:
      logging::error(kTarget, "Metrics task ended unexpectedly");
      break;
  }

  logging::info(kTarget, "Kestrum Agent shutting down");
  // The tasks keep running with their own references until the runtime is
  // dropped after this returns; only the sensor program is stopped here.
  state.reset();
  hardware_monitor.reset();
  config.reset();
  co_return ok_status();
}

}  // namespace kestrum
