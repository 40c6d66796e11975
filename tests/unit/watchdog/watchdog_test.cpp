#include "watchdog/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../service/service_env.h"
#include "log_capture.h"
#include "platform/blocking.h"
#include "service/watchdog_installer.h"
#include "temp_dir.h"
#include "watchdog/tray.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;
using Strings = std::vector<std::string>;

constexpr std::string_view kHost = "kestrum_agent::watchdog::windows_impl";

Strings texts(const std::vector<platform::StatusReport>& reports) {
  Strings out;
  for (const auto& r : reports) out.push_back(report_text(r));
  return out;
}

TEST(WatchdogHost, ControlHandlerTable) {
  for (std::uint32_t control : {1u, 5u, 4u, 2u, 3u, 15u, 14u, 99u}) {
    LogCapture capture;
    ShutdownChannel channel;
    const bool stops = control == 1 || control == 5;
    EXPECT_EQ(watchdog::watchdog_control(control, channel.sender()), stops || control == 4 ? 0u : 120u) << control;
    EXPECT_EQ(channel.receiver().try_receive() == ShutdownChannel::Poll::Signal, stops) << control;
    capture.finish();
    EXPECT_EQ(capture.of(kHost), stops ? Strings{"INFO Watchdog received stop command from SCM"} : Strings{}) << control;
  }
}

// A pipe server that serves until told how to end.
struct PipeStandIn {
  std::atomic<int> mode{0};  // 0 serve, 1 fail, 2 send StopSelf
};

watchdog::WatchdogDeps host_deps(RecordingEnv& rec, PipeStandIn& pipe) {
  watchdog::WatchdogDeps d;
  d.timings.service_shutdown_poll = 5ms;
  d.runtime_threads = 2;
  d.monitor.timings.watchdog_poll_interval = 50ms;
  d.monitor.env = rec.env();
  d.monitor.post_alert = [](std::uint32_t, std::string) -> watchdog::Task<Status> { co_return ok_status(); };
  d.monitor.supervise_tray = []() -> watchdog::Task<void> { co_return; };
  d.run_pipe_server = [&pipe](std::shared_ptr<watchdog::CommandChannel> commands) -> watchdog::Task<Status> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      if (pipe.mode == 1) co_return Error("Failed to create pipe instance");
      if (pipe.mode == 2) {
        pipe.mode = 0;
        const boost::system::error_code no_error;
        watchdog_pipe::WatchdogCommand stop_self{watchdog_pipe::WatchdogCommand::StopSelf{}};
        co_await commands->async_send(no_error, std::move(stop_self), boost::asio::use_awaitable);
      }
      timer.expires_after(2ms);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  };
  return d;
}

TEST(WatchdogHost, ReportSequencesByHowTheRunEnds) {
  struct Case {
    const char* name;
    std::function<void(FakeServiceHost&, PipeStandIn&)> end;
    Strings reports;
    Strings last_lines;
  };
  const std::string running = "Running accepts=5 exit=0 hint=0ms";
  const std::string pending = "StartPending accepts=0 exit=0 hint=10000ms";
  const std::vector<Case> cases = {
      {"stop request", [](FakeServiceHost& h, PipeStandIn&) { h.control(platform::kControlStop); },
       {pending, running, "Stopped accepts=0 exit=0 hint=0ms"},
       {"INFO Watchdog received stop command from SCM", "INFO Watchdog shutting down on SCM stop"}},
      {"StopSelf", [](FakeServiceHost&, PipeStandIn& p) { p.mode = 2; },
       {pending, running, "Stopped accepts=0 exit=0 hint=0ms"}, {"ERROR Monitor task ended unexpectedly"}},
      // A pipe server that can serve no more is a failure the recovery
      // actions act on.
      {"pipe server fails", [](FakeServiceHost&, PipeStandIn& p) { p.mode = 1; },
       {pending, running, "Stopped accepts=0 exit=1 hint=0ms"},
       {"ERROR Pipe server error: Failed to create pipe instance", "ERROR Pipe server task ended unexpectedly",
        "ERROR Watchdog service error: Pipe server task ended unexpectedly"}},
  };
  for (const Case& c : cases) {
    RecordingEnv rec;
    PipeStandIn pipe;
    FakeServiceHost host;
    auto deps = host_deps(rec, pipe);
    LogCapture capture;
    std::thread entry([&] { watchdog::watchdog_service_entry(host, deps); });
    ASSERT_TRUE(host.wait_for_reports(2, 5s)) << c.name;
    // The started line follows the running report.
    std::this_thread::sleep_for(20ms);
    c.end(host, pipe);
    entry.join();
    capture.finish();
    EXPECT_EQ(host.registered_name, "KestrumWatchdog");
    EXPECT_EQ(texts(host.reports()), c.reports) << c.name;
    const Strings lines = capture.of(kHost);
    ASSERT_GE(lines.size(), c.last_lines.size() + 1) << c.name;
    EXPECT_EQ(lines.front(), "INFO Kestrum Watchdog service started") << c.name;
    EXPECT_EQ(Strings(lines.end() - c.last_lines.size(), lines.end()), c.last_lines) << c.name;
  }
}

// The monitor's blocking jobs point into it, and the runtime that holds it
// goes away after the stopped report: the report waits for the job.
TEST(WatchdogHost, TheStoppedReportWaitsForTheMonitorsBlockingJob) {
  RecordingEnv rec;
  PipeStandIn pipe;
  FakeServiceHost host;
  auto deps = host_deps(rec, pipe);
  deps.monitor.timings.watchdog_poll_interval = 1ms;
  std::atomic<bool> in_job{false};
  std::atomic<bool> release{false};
  std::atomic<int> reports_at_job_end{-1};
  deps.monitor.supervise_tray = [&]() -> watchdog::Task<void> {
    auto job = [&] {
      in_job = true;
      while (!release) std::this_thread::sleep_for(1ms);
      reports_at_job_end = static_cast<int>(host.reports().size());
    };
    co_await platform::run_blocking(std::move(job));
  };
  std::thread entry([&] { watchdog::watchdog_service_entry(host, deps); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!in_job && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(in_job);
  host.control(platform::kControlStop);
  EXPECT_FALSE(host.wait_for_reports(3, 300ms)) << "stopped was reported while the job still ran";
  release = true;
  entry.join();
  const auto job_until = std::chrono::steady_clock::now() + 10s;
  while (reports_at_job_end < 0 && std::chrono::steady_clock::now() < job_until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(reports_at_job_end, 2) << "start-pending and running only";
  EXPECT_EQ(texts(host.reports()).back(), "Stopped accepts=0 exit=0 hint=0ms");
}

TEST(WatchdogHost, EarlyFailures) {
  RecordingEnv rec;
  PipeStandIn pipe;
  FakeServiceHost host;
  host.failing_report = 2;
  LogCapture capture;
  watchdog::watchdog_service_entry(host, host_deps(rec, pipe));
  capture.finish();
  EXPECT_EQ(texts(host.reports()), (Strings{"StartPending accepts=0 exit=0 hint=10000ms", "Running accepts=5 exit=0 hint=0ms",
                                            "Stopped accepts=0 exit=1 hint=0ms"}));
  EXPECT_EQ(capture.of(kHost),
            (Strings{"ERROR Watchdog service error: Failed to set Running: A Windows service control call failed"}));

  FakeServiceHost refused;
  refused.register_error = 1063;
  LogCapture second;
  watchdog::watchdog_service_entry(refused, host_deps(rec, pipe));
  second.finish();
  EXPECT_TRUE(refused.reports().empty());
  EXPECT_EQ(second.of(kHost), (Strings{"ERROR Watchdog service error: Failed to register watchdog control handler: A "
                                       "Windows service control call failed"}));

  // A data folder that is not the agent's own fails the start before the
  // service runs.
  FakeServiceHost untaken;
  watchdog::WatchdogDeps deps = host_deps(rec, pipe);
  deps.data_folder = Error("Data folder /data is a link or junction and could not be moved aside: Busy");
  LogCapture third;
  watchdog::watchdog_service_entry(untaken, deps);
  third.finish();
  EXPECT_EQ(texts(untaken.reports()), (Strings{"StartPending accepts=0 exit=0 hint=10000ms", "Stopped accepts=0 exit=1 hint=0ms"}));
  EXPECT_EQ(third.of(kHost), (Strings{"ERROR Watchdog service error: Data folder /data is a link or junction and could "
                                      "not be moved aside: Busy"}));
}

// The three ways the watchdog service is made to exist, by the state found.
TEST(WatchdogInstaller, VariantsByStateFound) {
  struct Case {
    const char* name;
    std::optional<ServiceState> existing;
    std::function<void(FakeServiceControl&)> setup;
    Strings console_log;  // ensure_watchdog_running, kestrum_agent::watchdog
    std::string console_error;
    Strings service_log;  // ensure_watchdog_service
    bool service_starts;
  };
  const std::vector<Case> cases = {
      {"running", ServiceState::Running, {}, {"DEBUG Watchdog: KestrumWatchdog already running (Running)"}, "", {}, false},
      {"stop pending", ServiceState::StopPending, {},
       {"DEBUG Watchdog: KestrumWatchdog already running (StopPending)"}, "", {}, false},
      {"stopped", ServiceState::Stopped, {}, {"INFO Watchdog: started existing KestrumWatchdog service"}, "",
       {"INFO Watchdog service found but stopped \u2014 starting"}, true},
      {"stopped, start refused", ServiceState::Stopped, [](FakeServiceControl& s) { s.fail("start KestrumWatchdog", 1058); },
       {}, "ensure_watchdog_running: failed to start existing watchdog service",
       {"INFO Watchdog service found but stopped \u2014 starting",
        "WARN Failed to start watchdog service: A Windows service control call failed"},
       true},
      {"query fails", ServiceState::Running, [](FakeServiceControl& s) { s.fail("query KestrumWatchdog", 6); }, {},
       "ensure_watchdog_running: failed to query watchdog status",
       {"WARN Failed to query watchdog service status: A Windows service control call failed"}, false},
      {"missing", std::nullopt, {}, {"INFO Watchdog: installed and started KestrumWatchdog service"}, "",
       {"INFO Watchdog service not found \u2014 installing", "INFO Watchdog service installed and started"}, true},
      {"missing, no administrator", std::nullopt, [](FakeServiceControl& s) { s.fail("create KestrumWatchdog", 5); }, {},
       "ensure_watchdog_running: failed to create watchdog service",
       {"INFO Watchdog service not found \u2014 installing",
        "WARN Failed to install watchdog service: A Windows service control call failed"},
       false},
  };
  for (const Case& c : cases) {
    for (bool console : {true, false}) {
      RecordingEnv rec;
      if (c.existing) rec.scm.add("KestrumWatchdog", *c.existing);
      if (c.setup) c.setup(rec.scm);
      LogCapture capture;
      std::string error;
      if (console) {
        const Status status = watchdog::ensure_watchdog_running(rec.env());
        if (!status) error = status.error().message();
      } else {
        service::ensure_watchdog_service(rec.env());
      }
      capture.finish();
      EXPECT_EQ(rec.scm.open_handles(), 0) << c.name;
      const Strings journal = rec.scm.journal();
      const bool started = std::find(journal.begin(), journal.end(), "start KestrumWatchdog") != journal.end();
      if (console) {
        EXPECT_EQ(error, c.console_error) << c.name;
        EXPECT_EQ(capture.of("kestrum_agent::watchdog"), c.console_log) << c.name;
      } else {
        EXPECT_EQ(capture.of("kestrum_agent::service::windows"), c.service_log) << c.name;
        EXPECT_EQ(started, c.service_starts) << c.name;
      }
      if (!c.existing && !c.setup) {
        // Created with the variant's argument, description and recovery.
        const auto created = rec.scm.get("KestrumWatchdog");
        ASSERT_TRUE(created);
        EXPECT_EQ(created->spec.argument, console ? "watchdog-service" : "watchdog") << c.name;
        EXPECT_EQ(created->description,
                  console ? "Kestrum Watchdog \u2014 monitors the main agent and restarts it on unexpected stops"
                          : "Kestrum Watchdog - monitors and auto-restarts the Kestrum Agent service");
        EXPECT_EQ(rec.events.size(), console ? 0u : 1u) << "the recovery command";
        EXPECT_EQ(journal.front(), console ? "connect 0x1" : "connect 0x3");
      }
    }
  }
}

// A stand-in tray process that ends when told.
class StandInTray final : public platform::SessionProcess {
 public:
  explicit StandInTray(std::shared_ptr<bool> ended) : ended_(std::move(ended)) {}
  bool has_exited() override { return *ended_; }

 private:
  std::shared_ptr<bool> ended_;
};

TEST(TraySupervision, LaunchesReapsAndRelaunches) {
  TempDir dir;
  watchdog::TrayEnv env;
  env.tray_path = dir.path() / "kestrum-tray.exe";
  std::vector<std::uint32_t> sessions = {0, 1, 2};
  std::map<std::uint32_t, std::shared_ptr<bool>> running;
  Strings launches;
  env.active_sessions = [&]() -> Result<std::vector<std::uint32_t>> { return sessions; };
  env.launch = [&](const std::filesystem::path& p, std::uint32_t id) -> Result<platform::SessionLaunch> {
    launches.push_back(fmt::format("{} {}", p.filename().string(), id));
    if (id == 0 || id == 2) return Error("A required privilege is not held by the client. (os error 1314)");
    auto ended = std::make_shared<bool>(false);
    running[id] = ended;
    return platform::SessionLaunch{std::make_unique<StandInTray>(ended), std::nullopt};
  };
  std::optional<watchdog::TraySupervisor> slot;

  LogCapture capture;
  watchdog::supervise_tray(slot, env);  // no tray installed yet
  EXPECT_FALSE(slot);
  std::ofstream(env.tray_path) << "tray";
  watchdog::supervise_tray(slot, env);
  watchdog::supervise_tray(slot, env);  // session 1 runs: nothing new there
  *running[1] = true;                   // the user closes the tray
  watchdog::supervise_tray(slot, env);
  sessions = {};
  env.active_sessions = []() -> Result<std::vector<std::uint32_t>> { return Error("RPC server unavailable"); };
  watchdog::supervise_tray(slot, env);
  capture.finish();

  EXPECT_EQ(launches, (Strings{"kestrum-tray.exe 0", "kestrum-tray.exe 1", "kestrum-tray.exe 2", "kestrum-tray.exe 0",
                               "kestrum-tray.exe 2", "kestrum-tray.exe 0", "kestrum-tray.exe 1", "kestrum-tray.exe 2"}));
  const std::string denied = "WARN Tray launch failed for session 2: A required privilege is not held by the client. (os error 1314)";
  EXPECT_EQ(capture.of("kestrum_agent::watchdog::wts::imp"),
            (Strings{"INFO Tray: launched in session 1", denied, denied, "INFO Tray process exited in session 1",
                     "INFO Tray: launched in session 1", denied}));
  EXPECT_EQ(capture.of("kestrum_agent::watchdog::monitor"),
            (Strings{"INFO kestrum-tray.exe found, starting tray supervision", "ERROR Tray launcher scan error: RPC server unavailable"}));
}

}  // namespace
}  // namespace kestrum::test
