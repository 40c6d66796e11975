/*
 * Exercises the watchdog monitor: run_monitor polls the main agent service through a fake service
 * manager, restarts it after unexpected stops, posts an alert after three failed restarts, and
 * carries out commands from a channel. Rig wires run_monitor to short timings, a recording
 * environment, a post_alert that records each call and answers by script, and a supervise_tray
 * hook whose counter marks poll passes. A test sets up the fake service, calls start, queues
 * commands with send and waits for passes. It then calls stop, which sends StopSelf and waits for
 * the run to end, before comparing the log lines captured under the monitor's target. AlertRig
 * adds real alert posting against the fake server, and the last test ends the monitor by
 * cancellation instead of StopSelf.
 */
#include "watchdog/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.h"
#include "core/runtime.h"
#include "fake_server.h"
#include "fake_service_manager.h"
#include "log_capture.h"
#include "platform/blocking.h"
#include "temp_dir.h"
#include "watchdog/alert.h"
#include "../service/service_env.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;
using watchdog_pipe::WatchdogCommand;

// Builders for the command variants; each wraps its payload in a WatchdogCommand.
WatchdogCommand restart_command(std::optional<protocol::Uuid> id) { return {WatchdogCommand::RestartMainService{id}}; }
WatchdogCommand suppress(std::uint64_t secs) { return {WatchdogCommand::SuppressMonitoring{secs}}; }
WatchdogCommand stop_self() { return {WatchdogCommand::StopSelf{}}; }
WatchdogCommand perform_update(protocol::Uuid id) { return {WatchdogCommand::PerformUpdate{id, "C:\\x.exe", "0.7.0"}}; }
WatchdogCommand sessions_command() { return {WatchdogCommand::GetActiveSessions{}}; }
using Strings = std::vector<std::string>;

// The monitor's log target. capture.of(kTarget) returns only its lines, each as 'LEVEL message'.
constexpr std::string_view kTarget = "kestrum_agent::watchdog::monitor";

// The monitor on a runtime of its own with short timings, the fake service
// manager, a scripted alert and a counter of tray passes.
struct Rig {
  RecordingEnv rec;
  Runtime runtime{2};
  // Shared so that the test thread can send while the monitor receives. Its capacity comes from
  // the monitor's own constant.
  std::shared_ptr<watchdog::CommandChannel> commands =
      std::make_shared<watchdog::CommandChannel>(runtime.executor(), watchdog::kCommandChannelCapacity);
  // Counts supervise_tray calls. The tests use it to count poll passes, since a skipped poll skips
  // its tray pass too.
  std::atomic<int> tray_passes{0};
  std::mutex mutex;
  // Every alert the monitor posts, as (restart attempts, last error). It is guarded by mutex
  // because post_alert runs on runtime threads.
  std::vector<std::pair<std::uint32_t, std::string>> alerts;
  // Receives the 1-based number of the alert being posted; the default answers success.
  std::function<Status(std::size_t)> alert_answer = [](std::size_t) { return ok_status(); };
  // Set by the co_spawn completion handler whether run_monitor returns or throws, since the
  // exception_ptr is ignored.
  std::promise<void> done;
  std::chrono::milliseconds poll_interval = 40ms;

  watchdog::MonitorDeps deps() {
    watchdog::MonitorDeps d;
    // Every interval is cut to milliseconds so that several restarts and alerts fit within one
    // test; only the restart window stays at 10 s.
    d.timings.watchdog_poll_interval = poll_interval;
    d.timings.watchdog_restart_backoff_step = 1ms;
    d.timings.watchdog_stop_poll = 2ms;
    d.timings.watchdog_stop_wait = 30ms;
    d.timings.watchdog_restart_window = 10s;
    d.timings.watchdog_suppress_unit = 1ms;
    d.env = rec.env();
    // Records the call under the lock and takes its count, then calls alert_answer outside the
    // lock, so an answer may safely change the fake service.
    d.post_alert = [this](std::uint32_t attempts, std::string last_error) -> watchdog::Task<Status> {
      std::size_t n;
      {
        std::lock_guard lock(mutex);
        alerts.emplace_back(attempts, last_error);
        n = alerts.size();
      }
      co_return alert_answer(n);
    };
    d.supervise_tray = [this]() -> watchdog::Task<void> {
      ++tray_passes;
      co_return;
    };
    return d;
  }

  void start() {
    boost::asio::co_spawn(runtime.executor(), watchdog::run_monitor(*commands, deps()),
                          [this](std::exception_ptr) { done.set_value(); });
  }
  // Returns once the command is queued, so commands keep their order.
  void send(WatchdogCommand command) {
    // queued lives on this frame and the handler refers to it, so send must wait for the handler
    // before returning. The wait also keeps commands from separate calls in order.
    std::promise<void> queued;
    commands->async_send(boost::system::error_code{}, command, [&queued](boost::system::error_code) { queued.set_value(); });
    queued.get_future().wait();
  }
  // Checks the counter every 2 ms and returns false once the limit passes without n passes.
  bool wait_passes(int n, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (tray_passes < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  void stop() {
    send(stop_self());
    // Allows up to 10 s for the run to end after StopSelf. A failed ASSERT here returns from stop
    // only, not from the calling test.
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
};

TEST(Monitor, ThreeRestartsThenOneAlertRetriedUntilPostedThenRecovery) {
  Rig rig;
  // The service starts stopped with exit 1067, which the monitor reads as an unexpected stop.
  rig.rec.scm.add("KestrumAgent", ServiceState::Stopped, 1067);
  // Every start fails at once, as a service that crashes during start-up.
  rig.rec.scm.on_start = [](FakeService& s) { s.status = {ServiceState::Stopped, 1067, 0}; };
  // The first alert fails with a server error. The second marks the service running and succeeds,
  // so the next poll sees recovery.
  rig.alert_answer = [&rig](std::size_t n) -> Status {
    if (n == 1) return Error("Server returned 500 Internal Server Error posting watchdog alert: db down");
    rig.rec.scm.set_status("KestrumAgent", {ServiceState::Running, 0, 0});
    return ok_status();
  };
  LogCapture capture;
  rig.start();
  // Six passes are enough to reach failure 5 and the poll that finds the service running again.
  ASSERT_TRUE(rig.wait_passes(6));
  rig.stop();
  capture.finish();

  const std::string last_error =
      "Service KestrumAgent stopped unexpectedly (exit: Win32(1067)) and did not recover after 3 restart attempts";
  // Alerts start at failure 4, after three restarts. The failed first alert is retried at the next
  // poll with the count 5.
  EXPECT_EQ(rig.alerts, (std::vector<std::pair<std::uint32_t, std::string>>{{4, last_error}, {5, last_error}}));
  Strings expected;
  for (int n = 1; n <= 3; ++n) {
    expected.push_back(fmt::format("WARN Watchdog: KestrumAgent stopped unexpectedly (exit: Win32(1067), failure #{})", n));
    // The logged wait doubles from 30 s: 30 << 0 = 30, 30 << 1 = 60 and 30 << 2 = 120 for attempts
    // 1 to 3.
    expected.push_back(fmt::format("INFO Watchdog: waiting {}s before restart attempt {}", 30 << (n - 1), n));
    expected.push_back("INFO Watchdog: stopping KestrumAgent for restart");
    expected.push_back("INFO Watchdog: starting KestrumAgent");
    expected.push_back(fmt::format("INFO Watchdog: restart attempt {} issued", n));
  }
  for (const Strings& more : {Strings{"WARN Watchdog: KestrumAgent stopped unexpectedly (exit: Win32(1067), failure #4)",
                                      "WARN Watchdog: all 3 restart attempts exhausted; posting alert",
                                      "ERROR Watchdog: failed to post alert: Server returned 500 Internal Server Error "
                                      "posting watchdog alert: db down",
                                      "WARN Watchdog: KestrumAgent stopped unexpectedly (exit: Win32(1067), failure #5)",
                                      "WARN Watchdog: all 3 restart attempts exhausted; posting alert",
                                      "INFO Watchdog: alert posted to server",
                                      "INFO Watchdog: KestrumAgent is running again after 5 failure(s)",
                                      "INFO Watchdog: received StopSelf command, exiting monitor"}})
    expected.insert(expected.end(), more.begin(), more.end());
  Strings lines = capture.of(kTarget);
  EXPECT_EQ(lines, expected);
  // Every service handle the monitor opened has been closed.
  EXPECT_EQ(rig.rec.scm.open_handles(), 0);
}

TEST(Monitor, CleanStopsAreLeftAloneAndResetTheCount) {
  Rig rig;
  // Exit 1066 with a specific code of 0 still counts as an unexpected stop (see StateOfOneQuery),
  // so one restart follows. After that, each start leaves a clean exit 0.
  rig.rec.scm.add("KestrumAgent", ServiceState::Stopped, 1066);
  rig.rec.scm.set_status("KestrumAgent", {ServiceState::Stopped, 1066, 0});
  rig.rec.scm.on_start = [](FakeService& s) { s.status = {ServiceState::Stopped, 0, 0}; };
  LogCapture capture;
  rig.start();
  ASSERT_TRUE(rig.wait_passes(3));
  rig.stop();
  capture.finish();
  const Strings lines = capture.of(kTarget);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], "WARN Watchdog: KestrumAgent stopped unexpectedly (exit: ServiceSpecific(0), failure #1)");
  // lines[1] to lines[4] are the restart steps. The first clean stop then resets the counter, and
  // later clean stops only log at debug level.
  EXPECT_EQ(lines[5], "INFO Watchdog: KestrumAgent stopped cleanly after 1 failure(s); resetting counter");
  EXPECT_EQ(lines[6], "DEBUG Watchdog: KestrumAgent stopped cleanly (exit 0), not restarting");
  // One start only: the restart of the failure, none for the clean stops.
  const Strings journal = rig.rec.scm.journal();
  // A single start shows that clean stops are never restarted.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "start KestrumAgent"), 1);
}

TEST(Monitor, CommandsDoNotPostponePolls) {
  Rig rig;
  rig.rec.scm.add("KestrumAgent", ServiceState::Running);
  rig.start();
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    while (sending) {
      // suppress(0) keeps commands flowing without leaving a suppression window open, so only
      // their timing matters.
      rig.send(suppress(0));
      std::this_thread::sleep_for(5ms);
    }
  });
  // A command every 5 ms against a 40 ms poll period: polls still come.
  EXPECT_TRUE(rig.wait_passes(3));
  sending = false;
  sender.join();
  rig.stop();
}

// With a poll period of zero every command arrives in the same turn as a
// poll tick; a command the pipe has acknowledged must never be dropped by
// the wait over both.
TEST(Monitor, ACommandArrivingWithThePollTickIsCarriedOut) {
  Rig rig;
  // A zero period makes the poll timer ready on every turn, so each command races a tick.
  rig.poll_interval = 0ms;
  rig.rec.scm.add("KestrumAgent", ServiceState::Running);
  LogCapture capture;
  rig.start();
  constexpr int kCommands = 300;
  for (int i = 0; i < kCommands; ++i) rig.send(suppress(0));
  rig.stop();
  capture.finish();
  const Strings lines = capture.of(kTarget);
  // Each of the 300 commands is logged once, so none was lost to the tick it arrived with.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Watchdog: monitoring suppressed for 0s"), kCommands);
  // Polls still ran between the commands.
  EXPECT_GT(rig.tray_passes, 0);
}

TEST(Monitor, AMissingAlertKeyIsLoggedOncePerStart) {
  Rig rig;
  rig.rec.scm.add("KestrumAgent", ServiceState::Stopped, 1067);
  rig.rec.scm.on_start = [](FakeService& s) { s.status = {ServiceState::Stopped, 1067, 0}; };
  // Every alert fails as if no key were stored.
  rig.alert_answer = [](std::size_t) -> Status { return Error("No agent key in registry \u2014 cannot post alert"); };
  LogCapture capture;
  rig.start();
  ASSERT_TRUE(rig.wait_passes(7));
  rig.stop();
  capture.finish();
  // The post is retried at each poll while the service stays down.
  EXPECT_GE(rig.alerts.size(), 3u) << "the alert is still tried at every poll";
  const Strings lines = capture.of(kTarget);
  // The same error is logged only the first time within this run of the monitor.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "ERROR Watchdog: failed to post alert: No agent key in registry \u2014 cannot post alert"),
            1);
}

TEST(Monitor, RequestedRestartSuppressesPollsForItsWindow) {
  Rig rig;
  rig.rec.scm.add("KestrumAgent", ServiceState::Running);
  LogCapture capture;
  rig.start();
  const auto id = *protocol::Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  // A restart request stops and starts the service, then opens the 10 s restart window in which
  // polls are skipped.
  rig.send(restart_command(id));
  rig.send(perform_update(id));
  // GetActiveSessions is not the monitor's to handle; it logs a warning and carries on.
  rig.send(sessions_command());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.tray_passes, 0) << "polls inside the window are skipped, with their tray pass";
  // A suppression of 0 ends the window at once.
  rig.send(suppress(0));
  // The first pass after the window shows that polling has resumed.
  ASSERT_TRUE(rig.wait_passes(1));
  // The largest count is accepted, and its log shows the full 64-bit value. StopSelf still ends
  // the monitor afterwards.
  rig.send(suppress(~0ull));
  rig.stop();
  capture.finish();
  const Strings lines = capture.of(kTarget);
  // Eight lines: the restart, the update and sessions notices, and at least two polls skipped
  // during the 200 ms sleep.
  const Strings head(lines.begin(), lines.begin() + 8);
  EXPECT_EQ(head, (Strings{"INFO Watchdog: IPC restart request (update_id=Some(6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b))",
                           "INFO Watchdog: stopping KestrumAgent for restart", "INFO Watchdog: starting KestrumAgent",
                           "INFO Watchdog: IPC-triggered restart complete",
                           "DEBUG Watchdog: PerformUpdate IPC received (update_id=6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b); "
                           "handled by updater",
                           "WARN Watchdog monitor: received RunInUserSession/GetActiveSessions via command channel "
                           "(unexpected)",
                           "INFO Watchdog monitor: suppression active, skipping poll",
                           "INFO Watchdog monitor: suppression active, skipping poll"}));
  EXPECT_TRUE(capture.has(kTarget, "INFO", "Watchdog: monitoring suppressed for 18446744073709551615s"));
  const Strings journal = rig.rec.scm.journal();
  // The journal shows the requested restart really stopped the service.
  EXPECT_NE(std::find(journal.begin(), journal.end(), "stop KestrumAgent"), journal.end());
}

TEST(Monitor, RestartRoutineOutcomes) {
  struct Case {
    const char* name;
    std::function<void(RecordingEnv&)> setup;
    std::string error;
    Strings log_tail;
    // Whether the routine ran 'sc stop' after the manager refused the stop.
    bool sc_fallback;
  };
  const std::vector<Case> cases = {
      {"stops, then starts",
       [](RecordingEnv& r) { r.scm.add("KestrumAgent", ServiceState::Running); }, "",
       {"INFO Watchdog: stopping KestrumAgent for restart", "INFO Watchdog: starting KestrumAgent"}, false},
      {"hangs in stop pending",
       [](RecordingEnv& r) {
         r.scm.add("KestrumAgent", ServiceState::Running);
         // The stop leaves the service in StopPending. After stop_wait, here 30 ms, the routine
         // warns and starts anyway, and that start fails.
         r.scm.on_stop = [](FakeService& s) { s.status.state = ServiceState::StopPending; };
       },
       "Failed to start main service",
       {"INFO Watchdog: stopping KestrumAgent for restart",
        "WARN Watchdog: main service did not stop within 15 s; proceeding with start anyway",
        "INFO Watchdog: starting KestrumAgent"},
       false},
      {"stop refused: sc.exe fallback",
       [](RecordingEnv& r) {
         r.scm.add("KestrumAgent", ServiceState::Running);
         // A refused stop makes the routine run 'sc stop', then wait and start as in the hang
         // case.
         r.scm.fail("stop KestrumAgent", 1052);
       },
       "Failed to start main service",
       {"INFO Watchdog: stopping KestrumAgent for restart",
        "WARN Watchdog: SCM stop failed (A Windows service control call failed), falling back to sc.exe",
        "WARN Watchdog: main service did not stop within 15 s; proceeding with start anyway",
        "INFO Watchdog: starting KestrumAgent"},
       true},
      {"missing", [](RecordingEnv&) {}, "Failed to open service for stop",
       {"INFO Watchdog: stopping KestrumAgent for restart"}, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.setup(rig.rec);
    LogCapture capture;
    // The routine is run directly, outside run_monitor, and its Status compared; an empty string
    // means success.
    const Status status = rig.runtime.block_on(watchdog::restart_main_service(rig.deps()));
    capture.finish();
    EXPECT_EQ(status ? std::string() : status.error().message(), c.error) << c.name;
    EXPECT_EQ(capture.of(kTarget), c.log_tail) << c.name;
    const bool ran_sc = std::find(rig.rec.events.begin(), rig.rec.events.end(), "tool sc stop KestrumAgent") !=
                        rig.rec.events.end();
    EXPECT_EQ(ran_sc, c.sc_fallback) << c.name;
    // Handles are closed on every outcome, including the early failures.
    EXPECT_EQ(rig.rec.scm.open_handles(), 0) << c.name;
  }
}

TEST(Monitor, StateOfOneQuery) {
  struct Case {
    platform::ServiceStatus status;
    watchdog::MainServiceState::Kind kind;
    std::string exit;
  };
  using K = watchdog::MainServiceState::Kind;
  // Running, StopPending and Paused all count as running, and Stopped with exit 0 is clean. Exit
  // 1066 reads as ServiceSpecific with the third status field, and 1067 as Win32(1067).
  const std::vector<Case> cases = {
      {{ServiceState::Running, 0, 0}, K::Running, ""},
      {{ServiceState::StopPending, 1067, 0}, K::Running, ""},
      {{ServiceState::Paused, 0, 0}, K::Running, ""},
      {{ServiceState::Stopped, 0, 0}, K::StoppedClean, ""},
      {{ServiceState::Stopped, 1067, 0}, K::StoppedWithExit, "Win32(1067)"},
      {{ServiceState::Stopped, 1066, 0}, K::StoppedWithExit, "ServiceSpecific(0)"},
      {{ServiceState::Stopped, 1066, 42}, K::StoppedWithExit, "ServiceSpecific(42)"},
  };
  for (const Case& c : cases) {
    RecordingEnv rec;
    rec.scm.add("KestrumAgent");
    rec.scm.set_status("KestrumAgent", c.status);
    auto state = watchdog::query_main_service_state(rec.env());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, c.kind);
    if (c.kind == K::StoppedWithExit) EXPECT_EQ(state->exit.text(), c.exit);
  }
  RecordingEnv missing;
  // An unknown service gives an error, not a state.
  EXPECT_EQ(watchdog::query_main_service_state(missing.env()).error().message(), "Failed to open main agent service");
}

// An agent service that fails to start again and again, an alert server at
// `server`, and the agent id and key that the alert needs.
struct AlertRig : Rig {
  TempDir data;
  FakeServer server;

  // Every start fails at once, and agent-id.txt holds the server's own agent id, so alerts reach
  // alert_path.
  AlertRig() {
    rec.scm.add("KestrumAgent", ServiceState::Stopped, 1067);
    rec.scm.on_start = [](FakeService& s) { s.status = {ServiceState::Stopped, 1067, 0}; };
    std::ofstream(data.path() / "agent-id.txt") << server.agent_id();
  }
  std::string alert_path() const { return "/api/agents/" + server.agent_id() + "/watchdog-alert"; }
  watchdog::AlertOptions alert_options(std::chrono::milliseconds timeout) const {
    watchdog::AlertOptions o;
    o.server_url = server.ws_url();
    o.data_dir = data.path();
    // Always returns a key, so no alert fails for lack of one.
    o.agent_key = [] { return std::optional<std::string>("agent-key-1"); };
    o.timeout = timeout;
    return o;
  }
};

// Logs to the daily file in `dir`, as the services do, for as long as it lives.
struct DailyFileLogging {
  explicit DailyFileLogging(const std::filesystem::path& dir) {
    // Installs a global logger at info level that writes only to daily files in dir. The
    // destructor uninstalls it so that no later test logs into a deleted folder.
    logging::install(std::make_unique<logging::Logger>(
        logging::Logger::Options{.filter = *logging::Filter::parse("info"), .console = false, .log_dir = dir}));
  }
  ~DailyFileLogging() { logging::install(nullptr); }
};

// After a long outage the daily file ends in the watchdog's own lines, two
// warnings and an error per failed post; the alert must still carry the
// lines in which the agent told why it failed.
TEST(Monitor, AnAlertAfterThirtyFailedPostsStillCarriesTheAgentsLines) {
  constexpr int kFailedPosts = 30;
  AlertRig rig;
  rig.poll_interval = 2ms;
  DailyFileLogging logs(rig.data.path());
  // Logged before any failure, so these lines sit ahead of every watchdog line in the daily file.
  const Strings agent_lines = {"agent line 1: INFO", "agent line 2: WARN", "agent line 3: ERROR"};
  logging::info("kestrum_agent::service", "{}", agent_lines[0]);
  logging::warn("kestrum_agent::service", "{}", agent_lines[1]);
  logging::error("kestrum_agent::service", "{}", agent_lines[2]);

  std::atomic<int> posts{0};
  // The first 30 posts get a 500, every later one a 204.
  rig.server.on_http("POST", rig.alert_path(), [&posts](const HttpRequest&) {
    return ++posts <= kFailedPosts ? HttpResponse{500, "db down", "text/plain"} : HttpResponse{204, ""};
  });
  watchdog::MonitorDeps deps = rig.deps();
  const watchdog::AlertOptions options = rig.alert_options(10s);
  // Before each post, pending lines are flushed and the real tail is read from the daily file, so
  // the alert body reflects everything logged so far.
  deps.post_alert = [&options](std::uint32_t attempts, std::string last_error) -> watchdog::Task<Status> {
    logging::flush();  // the tail is read from the file
    const std::string tail = watchdog::read_log_tail(options.data_dir);
    co_return co_await watchdog::post_watchdog_alert(attempts, last_error, tail, options);
  };
  boost::asio::co_spawn(rig.runtime.executor(), watchdog::run_monitor(*rig.commands, std::move(deps)),
                        [&rig](std::exception_ptr) { rig.done.set_value(); });
  // Waits for the 31st post, which succeeds, or for 60 s.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (posts <= kFailedPosts && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  rig.stop();

  const auto requests = rig.server.http_requests();
  // One request per failed post plus the successful one: 31.
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kFailedPosts + 1));
  const std::string& last = requests.back().body;
  // The first alert carries 4 attempts, and each failed post adds one at the next failure: 4 + 30
  // = 34.
  EXPECT_NE(last.find(fmt::format("\"restart_attempts\":{}", 4 + kFailedPosts)), std::string::npos) << last;
  // Thirty failed posts leave about ninety watchdog lines after the agent's three, more than a
  // tail holds, yet all three agent lines must be kept.
  for (const std::string& line : agent_lines)
    EXPECT_NE(last.find("kestrum_agent::service: " + line), std::string::npos) << line << " missing from " << last;
  EXPECT_NE(last.find("kestrum_agent::watchdog::monitor: Watchdog: failed to post alert"), std::string::npos)
      << "the watchdog's newest lines fill the rest";
}

// The monitor as the service runs it: on a strand, ended by a cancellation
// at its next wait rather than by an exception.
watchdog::Task<void> monitor_as_the_service_runs_it(std::shared_ptr<watchdog::CommandChannel> commands,
                                                    watchdog::MonitorDeps deps) {
  // With throw_if_cancelled(false), a terminal cancellation arrives as errors from the awaited
  // operations, so run_monitor must notice them and return.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await watchdog::run_monitor(*commands, std::move(deps));
}

// The service's stop reaches the alert wherever the monitor stands: in the
// blocking step before the request (here held until the stop has been
// given) or in the request itself. The alert server never answers.
TEST(Monitor, AStopEndsTheAlertWhereverTheMonitorStands) {
  enum class At { BlockingStep, Request };
  for (const At at : {At::BlockingStep, At::Request}) {
    SCOPED_TRACE(at == At::BlockingStep ? "stop in the blocking step" : "stop in the request");
    AlertRig rig;
    rig.poll_interval = 2ms;
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    // The handler blocks until answer is set, so a request never completes on its own.
    rig.server.on_http("POST", rig.alert_path(), [answered](const HttpRequest&) {
      answered.wait();
      return HttpResponse{204, ""};
    });
    std::promise<void> in_step, leave_step;
    std::shared_future<void> left = leave_step.get_future().share();
    // Only the first post may hold, and only in the BlockingStep variant; exchange clears the
    // flag.
    std::atomic<bool> hold{at == At::BlockingStep};
    watchdog::MonitorDeps deps = rig.deps();
    const watchdog::AlertOptions options = rig.alert_options(60s);
    deps.post_alert = [&, left](std::uint32_t attempts, std::string last_error) -> watchdog::Task<Status> {
      auto step = [&, left] {
        if (hold.exchange(false)) {
          in_step.set_value();
          left.wait();
        }
        return std::string("tail");
      };
      // The step runs through run_blocking. In the first variant it holds there until leave_step
      // is set.
      const std::string tail = co_await platform::run_blocking(std::move(step));
      co_return co_await watchdog::post_watchdog_alert(attempts, last_error, tail, options);
    };

    // The monitor runs on a strand, with its cancellation slot bound to the completion handler.
    const auto strand = boost::asio::make_strand(rig.runtime.executor());
    boost::asio::cancellation_signal stop;
    boost::asio::co_spawn(strand, monitor_as_the_service_runs_it(rig.commands, std::move(deps)),
                          boost::asio::bind_cancellation_slot(stop.slot(), [&rig](std::exception_ptr) { rig.done.set_value(); }));
    if (at == At::BlockingStep) {
      // The stop is given only once the monitor sits in the blocking step.
      ASSERT_EQ(in_step.get_future().wait_for(30s), std::future_status::ready);
    } else {
      const auto until = std::chrono::steady_clock::now() + 30s;
      // Waits until the request reaches the server, so that the stop lands while the post is in
      // flight.
      while (rig.server.http_requests().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      ASSERT_EQ(rig.server.http_requests().size(), 1u);
    }
    // As the service's run body stops the monitor; given on its strand, the
    // stop has surely come before the step below goes on.
    std::promise<std::chrono::steady_clock::time_point> given;
    // A cancellation_signal must not be emitted concurrently with the operation it cancels, so
    // emit runs on the monitor's strand. The time is taken right after the emit.
    boost::asio::post(strand, [&] {
      stop.emit(boost::asio::cancellation_type::terminal);
      given.set_value(std::chrono::steady_clock::now());
    });
    const auto stopped_at = given.get_future().get();
    // The step is released only after the stop, so the monitor must check for the stop once the
    // step returns.
    leave_step.set_value();
    std::future<void> done = rig.done.get_future();
    // Allows 20 s for the monitor to end; took measures from the moment of the stop.
    const bool ended = done.wait_for(20s) == std::future_status::ready;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - stopped_at);
    // Releasing the handler before the ASSERT lets the fake server finish even if the test fails.
    answer.set_value();
    ASSERT_TRUE(ended) << "the monitor still waits for its alert";
    std::cout << "[ measured ] monitor ended " << took.count() << " us after the stop\n";
    // Stopped in the blocking step, no request may be sent; stopped in the request, only the one
    // earlier request remains.
    EXPECT_EQ(rig.server.http_requests().size(), at == At::BlockingStep ? 0u : 1u);
  }
}

}  // namespace
}  // namespace kestrum::test
