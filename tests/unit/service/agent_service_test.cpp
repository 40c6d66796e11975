/*
 * Tests the agent service entry against a fake service host and checks the status reports it
 * sends, its exit codes and the lines it logs under one target. The dependencies' hooks write into
 * a shared Probe how many reports the host had received when each hook ran, which shows the order
 * of startup and shutdown steps. Most tests run agent_service_entry on its own thread, wait for
 * reports and then send control codes through the host. The cases cover the control-handler table,
 * a normal start-run-stop, startup failures, registry configuration, stopping while a blocking job
 * writes into a detached task's frame, turning server URLs into base addresses, and refusing a
 * config file that another user owns.
 */
#include "service/agent_service.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/server_address.h"
#include "core/state.h"
#include "platform/blocking.h"
#include "fake_service_manager.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;
using Strings = std::vector<std::string>;

// Log target that capture.of and capture.has filter on, so every line these tests compare must
// come from this target.
constexpr std::string_view kTarget = "kestrum_agent::service::windows";

// Metrics source that returns an empty payload at once, so the service's collector needs no real
// system data.
class NoMetrics final : public MetricsSource {
 public:
  boost::asio::awaitable<protocol::MetricsPayload> collect(TrafficBaseline) override { co_return protocol::MetricsPayload{}; }
};

// Record shared between the hooks, which run on service threads, and the test thread, which reads
// the fields while the entry may still run; hence the atomics. A -1 default means the hook never
// ran, which differs from a count of zero reports.
struct Probe {
  std::atomic<int> sessions{0};
  std::atomic<bool> sensor_released{false};
  std::atomic<int> reports_when_released{-1};
  std::atomic<bool> config_read{false};
  std::atomic<bool> watchdog_ensured{false};
  // Plain string, read only after the entry thread has been joined.
  std::string registry_base;
  // The update hooks, by the status reports made when each ran.
  std::atomic<int> reports_at_stale_removal{-1};
  std::atomic<int> reports_at_script_removal{-1};
  std::atomic<int> reports_at_update_stop{-1};
};

// Dependencies that pass every startup step and whose session always fails to connect, so the
// service loops on reconnects until it is stopped. The short poll and reconnect pauses keep the
// tests fast. Every hook captures probe and host by reference, so both must outlive each call the
// entry makes.
service::AgentServiceDeps test_deps(Probe& probe, FakeServiceHost& host) {
  service::AgentServiceDeps d;
  d.timings.service_shutdown_poll = 5ms;
  d.timings.service_reconnect_pause = 20ms;
  d.runtime_threads = 2;
  d.config_path = "/data/agent.toml";
  // An empty registry result makes the service fall back to load_config with config_path, which
  // the "Config loaded from" line checks.
  d.load_registry_config = []() -> service::Task<Result<std::optional<AgentConfig>>> { co_return std::nullopt; };
  d.load_config = [&probe](const std::filesystem::path&) -> Result<AgentConfig> {
    probe.config_read = true;
    AgentConfig c;
    c.server = {"wss://rmm.example.test/ws", "key", std::nullopt};
    return c;
  };
  d.start_hardware_monitor = [&probe, &host]() -> service::Task<std::shared_ptr<void>> {
    // The monitor is a shared_ptr<void> whose deleter frees the int and records the report count
    // at release; that deleter is the only way the tests see when the service let the monitor go.
    co_return std::shared_ptr<void>(new int(0), [&probe, &host](void* p) {
      delete static_cast<int*>(p);
      probe.reports_when_released = static_cast<int>(host.reports().size());
      probe.sensor_released = true;
    });
  };
  d.make_metrics_collector = [] { return std::make_unique<NoMetrics>(); };
  d.remove_stale_downloads = [&probe, &host]() -> service::Task<void> {
    probe.reports_at_stale_removal = static_cast<int>(host.reports().size());
    co_return;
  };
  d.remove_stale_scripts = [&probe, &host]() -> service::Task<void> {
    probe.reports_at_script_removal = static_cast<int>(host.reports().size());
    co_return;
  };
  d.stop_updates = [&probe, &host]() -> service::Task<void> {
    probe.reports_at_update_stop = static_cast<int>(host.reports().size());
    co_return;
  };
  d.write_registry_values = [&probe](std::string base) -> service::Task<void> {
    probe.registry_base = base;
    co_return;
  };
  d.ensure_watchdog = [&probe]() -> service::Task<void> {
    probe.watchdog_ensured = true;
    co_return;
  };
  // Counts each attempt and fails it, so a test can wait for a second session to confirm that the
  // reconnect loop runs.
  d.run_session = [&probe](std::shared_ptr<AgentState>) -> service::Task<Status> {
    ++probe.sessions;
    co_return Error("Failed to connect to WebSocket server");
  };
  // The IPC server fails at once; its error is expected in the log while the service keeps
  // running.
  d.run_ipc_server = [](std::shared_ptr<AgentState>) -> service::Task<Status> { co_return Error("pipe busy"); };
  return d;
}

// Turns each report into its report_text so that whole sequences compare in one EXPECT_EQ.
Strings texts(const std::vector<platform::StatusReport>& reports) {
  Strings out;
  for (const auto& r : reports) out.push_back(report_text(r));
  return out;
}

// Stop (1) and shutdown (5) return 0, signal the shutdown channel and log one line; 4 returns 0
// with no signal and no line; every other code here, including the unknown 12345, returns 120 and
// logs nothing.
TEST(AgentService, ControlHandlerTable) {
  struct Case {
    std::uint32_t control;
    std::uint32_t returned;
    bool signals;
    const char* line;
  };
  const std::vector<Case> cases = {
      {1, 0, true, "INFO Received stop command from SCM"},
      {5, 0, true, "INFO Received shutdown command from SCM"},
      {4, 0, false, nullptr},
      {2, 120, false, nullptr},   // pause
      {3, 120, false, nullptr},   // continue
      {15, 120, false, nullptr},  // preshutdown
      {14, 120, false, nullptr},  // session change
      {6, 120, false, nullptr},   // parameter change
      {0x40, 120, false, nullptr},
      {12345, 120, false, nullptr},
  };
  for (const Case& c : cases) {
    // A fresh capture and channel for each case keeps one code's signal or log line out of the
    // next case.
    LogCapture capture;
    ShutdownChannel channel;
    EXPECT_EQ(service::agent_service_control(c.control, channel.sender()), c.returned) << c.control;
    EXPECT_EQ(channel.receiver().try_receive() == ShutdownChannel::Poll::Signal, c.signals) << c.control;
    capture.finish();
    EXPECT_EQ(capture.of(kTarget), c.line ? Strings{c.line} : Strings{}) << c.control;
  }
}

TEST(AgentService, StartRunStopReportsAndLines) {
  FakeServiceHost host;
  Probe probe;
  auto deps = test_deps(probe, host);
  LogCapture capture;
  // The entry blocks until it is stopped, so it runs on its own thread; two reports means
  // StartPending and Running have been sent.
  std::thread entry([&] { service::agent_service_entry(host, deps); });
  ASSERT_TRUE(host.wait_for_reports(2, 5s));
  // A few sessions with the fixed pause between them.
  for (int i = 0; i < 200 && probe.sessions < 2; ++i) std::this_thread::sleep_for(5ms);
  // Interrogate returns 0 without stopping anything, and both stops return 0.
  EXPECT_EQ(host.control(platform::kControlInterrogate), 0u);
  EXPECT_EQ(host.control(platform::kControlStop), 0u);
  EXPECT_EQ(host.control(platform::kControlStop), 0u) << "a second stop is answered too";
  entry.join();
  capture.finish();

  EXPECT_EQ(host.registered_name, "KestrumAgent");
  // Exactly four reports, so the second stop adds none.
  EXPECT_EQ(texts(host.reports()), (Strings{"StartPending accepts=0 exit=0 hint=10000ms", "Running accepts=5 exit=0 hint=0ms",
                                            "StopPending accepts=0 exit=0 hint=5000ms", "Stopped accepts=0 exit=0 hint=0ms"}));
  EXPECT_TRUE(probe.sensor_released);
  // A count of 2 means the hook ran after StartPending and Running but before StopPending; a count
  // of 1 means it ran before Running.
  EXPECT_EQ(probe.reports_when_released, 2) << "the sensor program ends before stop-pending";
  EXPECT_EQ(probe.reports_at_stale_removal, 1) << "stale downloads go before the service runs";
  EXPECT_EQ(probe.reports_at_script_removal, 1) << "so do stale script files";
  EXPECT_EQ(probe.reports_at_update_stop, 2) << "a swap in progress ends before stop-pending";
  EXPECT_TRUE(probe.watchdog_ensured);
  // Derived from the server URL by base_address_of, as ServerUrlBecomesTheBaseAddress checks.
  EXPECT_EQ(probe.registry_base, "https://rmm.example.test");

  const Strings lines = capture.of(kTarget);
  // Only the first five lines are in a fixed order; the lines after them depend on how many
  // sessions ran, so the errors are checked with has() and the end with a three-line tail.
  const Strings head(lines.begin(), lines.begin() + 5);
  EXPECT_EQ(head, (Strings{"INFO Config loaded from /data/agent.toml", "INFO Kestrum Agent service starting...",
                           "INFO Server URL: wss://rmm.example.test/ws", "INFO Metrics collector initialized",
                           "INFO Connecting to server..."}));
  EXPECT_TRUE(capture.has(kTarget, "ERROR", "IPC server error: pipe busy"));
  EXPECT_TRUE(capture.has(kTarget, "ERROR",
                          "WebSocket error: Failed to connect to WebSocket server, reconnecting in 10 seconds..."));
  const Strings tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail, (Strings{"INFO Received stop command from SCM", "INFO Shutdown signal received",
                           "INFO Service shutting down gracefully"}));
}

// Each case changes one dependency or fault of the host, and the service's last line must be its
// error. A failure after StartPending gives StartPending, StopPending and Stopped with exit 1; a
// failing StartPending report leaves only that report; a failed registration leaves none.
TEST(AgentService, FailuresEndInStoppedWithExitCodeOne) {
  struct Case {
    const char* name;
    std::function<void(service::AgentServiceDeps&, FakeServiceHost&)> change;
    Strings reports;
    std::string service_error;
    std::string earlier_line;  // "" when none
  };
  const Strings failed = {"StartPending accepts=0 exit=0 hint=10000ms", "StopPending accepts=0 exit=0 hint=5000ms",
                          "Stopped accepts=0 exit=1 hint=0ms"};
  const std::vector<Case> cases = {
      {"invalid configuration",
       [](service::AgentServiceDeps& d, FakeServiceHost&) {
         d.load_config = [](const std::filesystem::path&) -> Result<AgentConfig> {
           return Error("metrics.interval_seconds must be at least 10");
         };
       },
       failed, "ERROR Service error: Config load failed: metrics.interval_seconds must be at least 10",
       "ERROR Failed to load config from /data/agent.toml: metrics.interval_seconds must be at least 10"},
      {"identity",
       [](service::AgentServiceDeps& d, FakeServiceHost&) {
         d.load_registry_config = []() -> service::Task<Result<std::optional<AgentConfig>>> {
           co_return Error("Failed to persist agent key to registry");
         };
       },
       failed, "ERROR Service error: Registry/enrollment failed: Failed to persist agent key to registry",
       "ERROR Registry/enrollment error: Failed to persist agent key to registry"},
      {"running report",
       [](service::AgentServiceDeps&, FakeServiceHost& h) { h.failing_report = 2; },
       {"StartPending accepts=0 exit=0 hint=10000ms", "Running accepts=5 exit=0 hint=0ms",
        "StopPending accepts=0 exit=0 hint=5000ms", "Stopped accepts=0 exit=1 hint=0ms"},
       "ERROR Service error: Failed to set Running status", ""},
      // The session loop never ends by itself; its end is a failure that the
      // watchdog and the recovery actions restart.
      {"session loop ends",
       [](service::AgentServiceDeps& d, FakeServiceHost&) {
         d.run_session = [](std::shared_ptr<AgentState>) -> service::Task<Status> {
           // Throwing ends the session task by exception; the service treats any end of its
           // session loop as a failure.
           throw std::runtime_error("boom");
           co_return ok_status();
         };
       },
       {"StartPending accepts=0 exit=0 hint=10000ms", "Running accepts=5 exit=0 hint=0ms",
        "StopPending accepts=0 exit=0 hint=5000ms", "Stopped accepts=0 exit=1 hint=0ms"},
       "ERROR Service error: WebSocket task ended unexpectedly", "ERROR WebSocket task ended unexpectedly"},
      // Nothing is read from or written into a folder that is not the
      // agent's own.
      {"data folder",
       [](service::AgentServiceDeps& d, FakeServiceHost&) {
         d.check_data_dir = []() -> service::Task<Status> {
           co_return Error("Data folder /data is a link or junction and could not be moved aside: Busy");
         };
       },
       failed, "ERROR Service error: Data folder /data is a link or junction and could not be moved aside: Busy", ""},
      {"start-pending report", [](service::AgentServiceDeps&, FakeServiceHost& h) { h.failing_report = 1; },
       {"StartPending accepts=0 exit=0 hint=10000ms"}, "ERROR Service error: Failed to set StartPending status", ""},
      {"handler registration", [](service::AgentServiceDeps&, FakeServiceHost& h) { h.register_error = 1063; }, {},
       "ERROR Service error: Failed to register service control handler", ""},
  };
  for (const Case& c : cases) {
    FakeServiceHost host;
    Probe probe;
    auto deps = test_deps(probe, host);
    c.change(deps, host);
    LogCapture capture;
    // Called on the test thread, since every case fails and the entry returns without a control.
    service::agent_service_entry(host, deps);
    capture.finish();
    EXPECT_EQ(texts(host.reports()), c.reports) << c.name;
    const Strings lines = capture.of(kTarget);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(), c.service_error) << c.name;
    // Checked only when the case names a line.
    if (!c.earlier_line.empty()) EXPECT_TRUE(std::find(lines.begin(), lines.end(), c.earlier_line) != lines.end()) << c.name;
  }
}

// With a registry configuration the file loader is never called, and a shutdown control, not a
// stop, ends the run with exit code 0.
TEST(AgentService, RegistryIdentityLeavesTheFileUnread) {
  FakeServiceHost host;
  Probe probe;
  auto deps = test_deps(probe, host);
  deps.load_registry_config = []() -> service::Task<Result<std::optional<AgentConfig>>> {
    AgentConfig c;
    c.server = {"wss://reg.example.test/ws", "agent-key", std::nullopt};
    co_return std::optional<AgentConfig>(c);
  };
  LogCapture capture;
  std::thread entry([&] { service::agent_service_entry(host, deps); });
  ASSERT_TRUE(host.wait_for_reports(2, 5s));
  host.control(platform::kControlShutdown);
  entry.join();
  capture.finish();
  EXPECT_FALSE(probe.config_read);
  EXPECT_TRUE(capture.has(kTarget, "INFO", "Using MSI/registry configuration (site_id from HKLM\\SOFTWARE\\Kestrum)"));
  EXPECT_TRUE(capture.has(kTarget, "INFO", "Received shutdown command from SCM"));
  EXPECT_EQ(host.reports().back().win32_exit_code, 0u);
}

// A session that starts a detached task, as an update's download does, whose
// blocking job writes into that task's frame; the session itself then waits
// as a connected one does.
struct LentJob {
  // started and ended are set by the blocking job itself; reports_at_end holds the report count
  // when the job finished, and written is set only if the coroutine resumed after run_blocking.
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  std::atomic<int> reports_at_end{-1};
  std::atomic<std::size_t> written{0};
  std::function<void()> hold;  // the job's own work, before it writes
};

// The string lives in this coroutine's frame and the blocking lambda holds it by reference, so the
// job writes 64 KiB into memory the frame owns. written is set only if the coroutine resumes after
// the job, so a zero after the stop shows that the task never resumed.
service::Task<void> download_writing_into_its_frame(LentJob& job, FakeServiceHost& host) {
  std::string piece;
  auto write = [&job, &host, &piece] {
    job.started = true;
    job.hold();
    piece.assign(64 * 1024, 'x');
    job.reports_at_end = static_cast<int>(host.reports().size());
    job.ended = true;
  };
  co_await platform::run_blocking(std::move(write));
  job.written = piece.size();
}

// The session spawns the download detached on its own executor, then waits on an hour-long timer
// so that it stays connected until the stop. as_tuple makes a cancelled wait return its error code
// as a value instead of throwing.
std::function<service::Task<Status>(std::shared_ptr<AgentState>)> session_lending(LentJob& job, FakeServiceHost& host) {
  return [&job, &host](std::shared_ptr<AgentState>) -> service::Task<Status> {
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, download_writing_into_its_frame(job, host), boost::asio::detached);
    boost::asio::steady_timer connected(ex, std::chrono::hours(1));
    co_await connected.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ok_status();
  };
}

// Polls every 5 ms until the flag is set or the limit passes, and returns the flag, so a false
// result means a timeout.
bool wait_until(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return flag;
}

// Runs the service with the lending session until its job has started, then
// stops it and waits for the service entry to return.
void stop_while_the_job_runs(FakeServiceHost& host, service::AgentServiceDeps& deps, LentJob& job, LogCapture& capture) {
  deps.run_session = session_lending(job, host);
  std::thread entry([&] { service::agent_service_entry(host, deps); });
  // ASSERT in a void function returns from it only, which is why callers wrap this helper in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(host.wait_for_reports(2, 10s));
  ASSERT_TRUE(wait_until(job.started, 10s));
  host.control(platform::kControlStop);
  entry.join();
  capture.finish();
}

TEST(AgentService, StoppedIsReportedOnlyAfterTheBlockingJobsOfItsTasksEnded) {
  FakeServiceHost host;
  Probe probe;
  LentJob job;
  // The job is slow until the stop is under way, and slower still: a
  // stopped report while it runs would come within the second.
  job.hold = [&host] {
    // The first wait lasts until StopPending, the third report. The second waits up to a second
    // for a fourth report: if Stopped were sent while the job ran, it would return early and
    // reports_at_end would be 4, not 3.
    host.wait_for_reports(3, 20s);
    host.wait_for_reports(4, 1s);
  };
  auto deps = test_deps(probe, host);
  LogCapture capture;
  ASSERT_NO_FATAL_FAILURE(stop_while_the_job_runs(host, deps, job, capture));

  EXPECT_TRUE(job.ended);
  EXPECT_EQ(job.reports_at_end, 3) << "the job ends after stop-pending and before stopped";
  // Zero, because the coroutine never resumed after run_blocking to copy piece.size().
  EXPECT_EQ(job.written, 0u) << "the task that lent its frame never resumes after the stop";
  EXPECT_EQ(texts(host.reports()), (Strings{"StartPending accepts=0 exit=0 hint=10000ms", "Running accepts=5 exit=0 hint=0ms",
                                            "StopPending accepts=0 exit=0 hint=5000ms", "Stopped accepts=0 exit=0 hint=0ms"}));
  EXPECT_EQ(capture.of(kTarget).back(), "INFO Service shutting down gracefully");
}

TEST(AgentService, AJobThatOutlastsTheStopLimitIsLeftWithAWarning) {
  FakeServiceHost host;
  Probe probe;
  LentJob job;
  std::atomic<bool> release{false};
  job.hold = [&release] { wait_until(release, 60s); };
  auto deps = test_deps(probe, host);
  // With a 50 ms limit and a job held until release, the service stops waiting, logs one warning
  // and still reports Stopped with exit 0.
  deps.timings.service_job_stop_limit = 50ms;
  LogCapture capture;
  ASSERT_NO_FATAL_FAILURE(stop_while_the_job_runs(host, deps, job, capture));

  EXPECT_EQ(texts(host.reports()), (Strings{"StartPending accepts=0 exit=0 hint=10000ms", "Running accepts=5 exit=0 hint=0ms",
                                            "StopPending accepts=0 exit=0 hint=5000ms", "Stopped accepts=0 exit=0 hint=0ms"}));
  EXPECT_EQ(capture.of(kTarget).back(),
            "WARN 1 blocking job(s) still running 50 ms after the stop; stopping without them");
  EXPECT_FALSE(job.ended);
  // The frame it writes into outlives the stop.
  release = true;
  EXPECT_TRUE(wait_until(job.ended, 60s));
}

TEST(AgentService, ServerUrlBecomesTheBaseAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://rmm.example.test/ws", "https://rmm.example.test"},
      {"ws://10.0.0.5:8080/ws/ws", "http://10.0.0.5:8080"},
      {"wss://host/wss", "https://host/wss"},
      {"wss://a/x?u=ws://b", "https://a/x?u=http://b"},
      {"wss://host/", "https://host/"},
  };
  for (const auto& [url, base] : cases) EXPECT_EQ(server_address::base_address_of(url), base) << url;
}

}  // namespace
}  // namespace kestrum::test

namespace kestrum::test {
namespace {

// An agent.toml that someone else owns (here in a folder of the service's
// own) is not loaded: the start fails, naming the owner, before anything runs.
TEST(AgentService, ConfigurationOfAnotherOwnerIsNotLoaded) {
  // Only root can give the file to uid 65534.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  namespace fs = std::filesystem;
  TempDir temp("kestrum-svc-data");
  const fs::path config = temp.path() / "agent.toml";
  // The temporary stream flushes and closes at the end of this statement, so the file is complete
  // before chown.
  std::ofstream(config) << "[server]\nurl = \"ws://planted.example.test/ws\"\napi_key = \"planted\"\n";
  ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
  FakeServiceHost host;
  Probe probe;
  auto deps = test_deps(probe, host);
  deps.config_path = config;
  // The real loader with its owner check replaces the fake one from test_deps.
  deps.load_config = [](const fs::path& path) { return load_owned_config(path); };
  LogCapture capture;
  service::agent_service_entry(host, deps);
  capture.finish();

  const std::string refused = "Config file " + config.string() +
                              " is owned by nobody (uid 65534), not by SYSTEM, Administrators, TrustedInstaller or "
                              "this process's account";
  EXPECT_EQ(texts(host.reports()), (Strings{"StartPending accepts=0 exit=0 hint=10000ms",
                                            "StopPending accepts=0 exit=0 hint=5000ms",
                                            "Stopped accepts=0 exit=1 hint=0ms"}));
  EXPECT_TRUE(capture.has(kTarget, "ERROR", "Failed to load config from " + config.string() + ": " + refused));
  EXPECT_TRUE(capture.has(kTarget, "ERROR", "Service error: Config load failed: " + refused));
  // The start fails before any session is attempted.
  EXPECT_EQ(probe.sessions.load(), 0);

  // Its owner's own file, or root's, is loaded.
  ASSERT_EQ(::chown(config.c_str(), 0, 0), 0);
  // The same file becomes loadable once root owns it, so the refusal came from the owner alone.
  EXPECT_TRUE(load_owned_config(config).ok());
}

}  // namespace
}  // namespace kestrum::test
