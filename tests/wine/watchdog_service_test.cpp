// The watchdog as a Windows service, for real under Wine's service manager,
// looking after a stand-in agent service (Wine shows a dead service process
// as running, so the stand-in reports the stop Windows would: exit code
// 1067): three restarts with growing pauses, then one alert to the fake
// server; a clean stop left alone; the pipe's RestartMainService and
// StopSelf from a Windows client; the stand-in tray kept running on the
// user's desktop. The loopback build's timings make the minutes seconds.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "services_harness.h"
#include "test_ca.h"
#include "wine.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char kFolder[] = "C:\\kestrum-watchdog-service-test";
const char kAgentId[] = "3d9f8a21-5b6c-4e7d-8f90-a1b2c3d4e5f6";

std::filesystem::path in_folder(const std::string& name) { return wine_host_path(std::string(kFolder) + "\\" + name); }
std::string windows_build(const std::string& name) { return (windows_exe().parent_path() / name).string(); }

std::size_t line_count(const std::string& name) {
  const std::string text = read_text(in_folder(name));
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The reply's JSON, or "error: ..." from the client.
std::string send(const std::string& command) {
  const ProcessResult r =
      run_wine_program({windows_build("kestrum-watchdog-probe.exe"), "send", "KestrumWatchdog", "service", "30000", command});
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The loopback build installed as the watchdog service, looking after the
// stand-in agent service, which fails at every start; both started.
void start_watchdog_over_failing_stand_in() {
  std::filesystem::create_directories(wine_host_path(kInstallDir));
  std::filesystem::copy_file(windows_exe(), wine_host_path(kInstalledBinary));
  std::filesystem::create_directories(in_folder(""));
  std::filesystem::copy_file(windows_build("kestrum-stand-in.exe"), in_folder("agent.exe"));
  write_text(in_folder("agent-mode.txt"), "fail");
  ASSERT_EQ(run_wine_program({"sc", "create", "KestrumAgent", "binPath=", std::string(kFolder) + "\\agent.exe"}).exit_code,
            0);
  ASSERT_EQ(run_wine_program({"sc", "create", "KestrumWatchdog", "binPath=",
                              "\"" + std::string(kInstalledBinary) + "\" watchdog"})
                .exit_code,
            0);
  ASSERT_EQ(run_wine_program({"sc", "start", "KestrumAgent"}).exit_code, 0);
  ASSERT_EQ(run_wine_program({"sc", "start", "KestrumWatchdog"}).exit_code, 0);
}

TEST(WineWatchdogService, FromAConsoleTheDispatcherFails) {
  // Wine hands a dispatcher the control pipe of whichever service its service
  // manager is starting, and a dispatcher of one service takes any start as
  // its own: a console program that runs while the prefix's boot starts its
  // services would be taken for one of them.
  ASSERT_TRUE(wait_until_no_service_is_starting());
  const ProcessResult r = run_in_wine({"watchdog"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err.rfind("Error: Watchdog service dispatcher failed: ", 0), 0u) << r.err;
}

// Stopped while it waits out a restart's pause: it stops at once, with exit
// code 0, and restarts nothing.
TEST(WineWatchdogService, AStopDuringTheBackOffEndsItWithoutARestart) {
  InstalledServicesGuard guard({{"KESTRUM_TEST_TIMINGS", "watchdog_poll_interval=500"}}, {kInstallDir, kFolder});
  LogWatch log;
  ASSERT_NO_FATAL_FAILURE(start_watchdog_over_failing_stand_in());
  ASSERT_TRUE(log.wait_for("Watchdog: waiting 30s before restart attempt 1\n", 30s)) << log.text();

  // Well within the 30 s pause.
  ASSERT_EQ(run_wine_program({"sc", "stop", "KestrumWatchdog"}).exit_code, 0);
  const ScQuery stopped = wait_for_state("KestrumWatchdog", 1, 10s);
  EXPECT_EQ(stopped.state, 1) << stopped.text;
  EXPECT_EQ(stopped.exit_code, 0) << stopped.text;
  EXPECT_TRUE(log.wait_for("Watchdog shutting down on SCM stop\n", 5s)) << log.text();
  EXPECT_FALSE(log.contains("Watchdog: stopping KestrumAgent for restart")) << log.text();
  EXPECT_EQ(line_count("agent-starts.txt"), 1u);
}

// The foreground run makes sure the watchdog runs: missing, it is created
// with its own argument and the em-dash description, and started.
TEST(WineWatchdogService, AConsoleRunCreatesAndStartsTheWatchdog) {
  FakeServer server;
  const std::string folder = "C:\\kestrum-watchdog-run-test";
  InstalledServicesGuard guard({}, {kInstallDir, folder});
  std::filesystem::create_directories(wine_host_path(kInstallDir));
  std::filesystem::copy_file(windows_exe(), wine_host_path(kInstalledBinary));
  write_text(wine_host_path(folder + "\\agent.toml"),
             "[server]\nurl = \"" + server.ws_url() + "\"\napi_key = \"run-key\"\n");

  WineOptions options;
  options.env["NO_COLOR"] = "1";
  auto agent = start_in_wine({"-c", folder + "\\agent.toml", "run"}, options);
  EXPECT_TRUE(agent->wait_for_output("Watchdog: installed and started KestrumWatchdog service\n", 60s))
      << agent->output_so_far();
  EXPECT_TRUE(has_image_path(service_key("KestrumWatchdog"), "watchdog-service")) << service_key("KestrumWatchdog");
  // reg query shows the dash as "-"; the exported file keeps the text.
  ASSERT_EQ(run_wine_program({"reg", "export", std::string(kServicesKey) + "KestrumWatchdog",
                              folder + "\\watchdog.reg", "/y"})
                .exit_code,
            0);
  const std::string exported = read_text(wine_host_path(folder + "\\watchdog.reg"));
  const std::u16string description = u"Kestrum Watchdog \u2014 monitors the main agent and restarts it on unexpected stops";
  EXPECT_NE(exported.find(std::string(reinterpret_cast<const char*>(description.data()), description.size() * 2)),
            std::string::npos);
  EXPECT_EQ(wait_for_state("KestrumWatchdog", 4, 10s).state, 4);
  EXPECT_TRUE(server.wait_for_type("auth", 1, 60s)) << agent->output_so_far();
  EXPECT_EQ(agent->stop(SIGINT, 30s).exit_code, 0);
}

TEST(WineWatchdogService, RestartsAlertsLeavesACleanStopServesThePipeAndKeepsTheTray) {
  ASSERT_EQ(trust_in_wine(shared_test_ca()).exit_code, 0);
  FakeServer server({.tls = true});
  const std::string alert_path = std::string("/api/agents/") + kAgentId + "/watchdog-alert";
  server.on_http("POST", alert_path, [](const HttpRequest&) { return HttpResponse{.status = 204}; });

  InstalledServicesGuard guard(
      {{"KESTRUM_TEST_SERVER_HOST", "localhost:" + std::to_string(server.port())},
       // Polls every second; restart pauses of 1.2, 2.4 and 4.8 s.
       {"KESTRUM_TEST_TIMINGS",
        "watchdog_poll_interval=1000,watchdog_restart_backoff_step=40,watchdog_stop_poll=200,"
        "watchdog_restart_window=3000"},
       {"KESTRUM_TEST_TRAY_SESSIONS", "1"}},
      {kInstallDir, kFolder, std::string(kDataDir) + "\\agent-id.txt"});
  LogWatch log;

  // What the alert needs, and the tray, are in place before the watchdog starts.
  write_text(wine_host_path(std::string(kDataDir) + "\\agent-id.txt"), std::string(kAgentId) + "\n");
  ASSERT_EQ(run_wine_program({"reg", "add", R"(HKLM\SOFTWARE\Kestrum)", "/v", "AgentKey", "/t", "REG_SZ", "/d",
                              "wd-agent-key", "/f"})
                .exit_code,
            0);
  std::filesystem::create_directories(wine_host_path(kInstallDir));
  std::filesystem::copy_file(windows_build("kestrum-stand-in.exe"),
                             wine_host_path(std::string(kInstallDir) + "\\kestrum-tray.exe"));
  ASSERT_NO_FATAL_FAILURE(start_watchdog_over_failing_stand_in());
  ASSERT_TRUE(log.wait_for("Kestrum Watchdog service started\n", 20s)) << log.text();

  // Three restarts, then exactly one alert.
  ASSERT_TRUE(wait_until([&] { return !server.http_requests().empty(); }, 60s)) << log.text();
  EXPECT_EQ(line_count("agent-starts.txt"), 4u) << "the test's start and three restarts";
  for (const char* line : {"Watchdog: KestrumAgent stopped unexpectedly (exit: Win32(1067), failure #1)\n",
                           "Watchdog: waiting 30s before restart attempt 1\n", "Watchdog: restart attempt 1 issued\n",
                           "Watchdog: waiting 60s before restart attempt 2\n",
                           "Watchdog: waiting 120s before restart attempt 3\n", "Watchdog: restart attempt 3 issued\n",
                           "Watchdog: all 3 restart attempts exhausted; posting alert\n",
                           "Watchdog: alert posted to server\n"})
    EXPECT_TRUE(log.wait_for(line, 5s)) << line << log.text();
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(server.http_requests().size(), 1u);
  EXPECT_EQ(line_count("agent-starts.txt"), 4u) << "no restart after the third";
  HttpRequest alert = server.http_requests()[0];
  EXPECT_EQ(alert.path, alert_path);
  EXPECT_EQ(alert.headers["authorization"], "Bearer wd-agent-key");
  const json body = json::parse(alert.body);
  EXPECT_EQ(body["restart_attempts"], 4);
  EXPECT_EQ(body["last_error"],
            "Service KestrumAgent stopped unexpectedly (exit: Win32(1067)) and did not recover after 3 restart attempts");
  EXPECT_TRUE(body["log_tail"].is_string());

  // Running again resets the count; a clean stop is left alone.
  write_text(in_folder("agent-mode.txt"), "run");
  ASSERT_EQ(run_wine_program({"sc", "start", "KestrumAgent"}).exit_code, 0);
  // Polls went on counting while the test looked at the alert.
  EXPECT_TRUE(log.wait_for("Watchdog: KestrumAgent is running again after ", 10s)) << log.text();
  ASSERT_EQ(run_wine_program({"sc", "stop", "KestrumAgent"}).exit_code, 0);
  const ScQuery clean = wait_for_state("KestrumAgent", 1, 10s);
  EXPECT_EQ(clean.exit_code, 0) << clean.text;
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(line_count("agent-starts.txt"), 5u) << "a clean stop is not restarted";
  EXPECT_EQ(sc_query("KestrumAgent").state, 1);

  // The pipe, from a Windows client that checks the server is the service.
  EXPECT_EQ(json::parse(send(R"({"cmd":"RestartMainService"})"))["ok"], true);
  EXPECT_TRUE(log.wait_for("Watchdog: IPC-triggered restart complete\n", 20s)) << log.text();
  EXPECT_TRUE(log.contains("Watchdog: IPC restart request (update_id=None)\n")) << log.text();
  EXPECT_EQ(wait_for_state("KestrumAgent", 4, 10s).state, 4);
  EXPECT_TRUE(wait_until([] { return line_count("agent-starts.txt") == 6; }, 5s)) << line_count("agent-starts.txt");

  // The tray: started on the user's desktop at every pass that finds it gone.
  ASSERT_TRUE(wait_until([] { return line_count("tray.txt") >= 2; }, 20s)) << log.text();
  {
    const std::string trays = read_text(in_folder("tray.txt"));
    std::set<std::string> pids;
    std::smatch m;
    for (auto it = trays.cbegin(); std::regex_search(it, trays.cend(), m, std::regex(R"(([^ \n]+) (\d+)\n)"));
         it = m.suffix().first) {
      EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(R"(winsta0\\default)", std::regex::icase))) << trays;
      pids.insert(m[2]);
    }
    EXPECT_GE(pids.size(), 2u) << trays;
  }
  EXPECT_TRUE(log.contains("kestrum-tray.exe found, starting tray supervision\n")) << log.text();
  EXPECT_TRUE(log.contains("Tray: launched in session 1\n")) << log.text();
  EXPECT_TRUE(log.contains("Tray process exited in session 1\n")) << log.text();

  EXPECT_EQ(json::parse(send(R"({"cmd":"StopSelf"})"))["ok"], true);
  const ScQuery watchdog = wait_for_state("KestrumWatchdog", 1, 20s);
  EXPECT_EQ(watchdog.state, 1) << watchdog.text;
  EXPECT_EQ(watchdog.exit_code, 0) << watchdog.text;
  EXPECT_TRUE(log.contains("Watchdog: received StopSelf command, exiting monitor\n")) << log.text();
  // Let the last tray end before its file is removed.
  std::this_thread::sleep_for(1500ms);
}

}  // namespace
}  // namespace kestrum::test
