// The agent as an installed Windows service, for real under Wine's service
// manager: install with its summary and the services' settings, the service's
// session with the fake server, status, stop, start, a re-install over the
// running installation, a configuration the service refuses, uninstall.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "services_harness.h"
#include "test_ca.h"
#include "wine.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;

WineOptions quiet() {
  WineOptions options;
  options.env["KESTRUM_LOG"] = "off";
  return options;
}

std::string stand_in() { return (windows_exe().parent_path() / "kestrum-stand-in.exe").string(); }

// "start" reads the state two seconds after its request: a service still
// starting up is reported as such, and both are a success.
bool started_lines(const std::string& out, std::string& rest) {
  for (const char* head : {"** Service started successfully\n", "** Service is starting...\n"}) {
    const std::string lines = std::string(head) + "Check status: kestrum-agent status\n";
    if (out.rfind(lines, 0) == 0) {
      rest = out.substr(lines.size());
      return true;
    }
  }
  return false;
}

std::string install_summary_head() {
  return "\n** Kestrum Agent installed successfully!\n"
         "\nInstalled files:\n"
         "  Binary: C:\\Program Files\\Kestrum\\kestrum-agent.exe\n"
         "  Config: C:\\ProgramData\\Kestrum\\agent.toml\n"
         "\nStarting service...\n";
}

void expect_install_summary(const ProcessResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string head = install_summary_head();
  ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  std::string rest;
  ASSERT_TRUE(started_lines(r.out.substr(head.size()), rest)) << r.out;
  EXPECT_EQ(rest,
            "** Service started successfully!\n"
            "\nUseful commands:\n"
            "  Status: kestrum-agent status\n"
            "  Stop:   kestrum-agent stop\n"
            "  Start:  kestrum-agent start\n")
      << r.out;
}

TEST(WineServices, InstallRunStopStartReinstallRefuseUninstall) {
  ASSERT_EQ(trust_in_wine(shared_test_ca()).exit_code, 0);
  FakeServer server({.tls = true});
  // The watchdog that install starts must not restart the agent while the
  // test stops it and feeds it a bad configuration: its polls are put off.
  InstalledServicesGuard guard({{"KESTRUM_TEST_TIMINGS", "watchdog_poll_interval=600000,service_reconnect_pause=1000"}},
                               {kInstallDir, std::string(kDataDir) + "\\agent.toml"});
  LogWatch log;

  const ProcessResult install =
      run_in_wine({"install", "--server-url", server.ws_url(), "--api-key", "svc-key"}, quiet());
  expect_install_summary(install);

  const std::string agent = service_key("KestrumAgent");
  EXPECT_TRUE(has_image_path(agent, "service")) << agent;
  EXPECT_NE(agent.find("DisplayName    REG_SZ    Kestrum Agent\r\n"), std::string::npos) << agent;
  EXPECT_NE(agent.find("Start    REG_DWORD    0x2\r\n"), std::string::npos) << agent;
  EXPECT_NE(agent.find("ObjectName    REG_SZ    LocalSystem\r\n"), std::string::npos) << agent;
  EXPECT_NE(agent.find("Description    REG_SZ    Kestrum Agent - Remote Monitoring and Management service\r\n"),
            std::string::npos)
      << agent;
  const std::string watchdog = service_key("KestrumWatchdog");
  EXPECT_TRUE(has_image_path(watchdog, "watchdog")) << watchdog;
  EXPECT_NE(watchdog.find("Start    REG_DWORD    0x2\r\n"), std::string::npos) << watchdog;
  EXPECT_NE(watchdog.find("Description    REG_SZ    Kestrum Watchdog - monitors and auto-restarts the Kestrum Agent "
                          "service\r\n"),
            std::string::npos)
      << watchdog;
  EXPECT_EQ(wait_for_state("KestrumWatchdog", 4, 10s).state, 4);

  // The service's own session, with the installed configuration.
  ASSERT_TRUE(server.wait_for_type("auth", 1, 60s)) << log.text();
  EXPECT_EQ(nlohmann::json::parse(server.texts_of_type("auth")[0].data)["payload"]["api_key"], "svc-key");
  EXPECT_TRUE(log.contains("Config loaded from C:\\ProgramData\\Kestrum\\agent.toml\n")) << log.text();
  const std::string values = run_wine_program({"reg", "query", R"(HKLM\SOFTWARE\Kestrum)"}).out;
  EXPECT_NE(values.find("Version    REG_SZ    0.6.27\r\n"), std::string::npos) << values;
  EXPECT_NE(values.find("ServerUrl    REG_SZ    https://localhost:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos)
      << values;

  const ProcessResult status = run_in_wine({"status"}, quiet());
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out.rfind("Kestrum Agent Service Status\n"
                             "============================\n"
                             "Service Name: KestrumAgent\n"
                             "Display Name: Kestrum Agent\n"
                             "State: Running\n",
                             0),
            0u)
      << status.out;

  const ProcessResult stop = run_in_wine({"stop"}, quiet());
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  // Read two seconds after the request, like start's line.
  EXPECT_TRUE(stop.out == "** Service stopped successfully\n" || stop.out == "** Service is stopping...\n") << stop.out;
  const ScQuery stopped = wait_for_state("KestrumAgent", 1, 10s);
  EXPECT_EQ(stopped.state, 1) << stopped.text;
  EXPECT_EQ(stopped.exit_code, 0) << stopped.text;
  // The session is dropped with the runtime, after the stopped report: no
  // close frame.
  EXPECT_TRUE(server.wait_for_closed(1, 10s));
  for (const ReceivedFrame& f : server.frames()) EXPECT_NE(f.kind, FrameKind::Close);
  EXPECT_TRUE(log.contains("Received stop command from SCM\n")) << log.text();
  EXPECT_TRUE(log.contains("Service shutting down gracefully\n")) << log.text();

  // The watchdog gone when the service starts: the service creates and starts it.
  run_wine_program({"sc", "stop", "KestrumWatchdog"});
  wait_for_state("KestrumWatchdog", 1, 10s);
  ASSERT_EQ(run_wine_program({"sc", "delete", "KestrumWatchdog"}).exit_code, 0);
  ASSERT_TRUE(wait_until([] { return !sc_query("KestrumWatchdog").present; }, 10s));

  const ProcessResult start = run_in_wine({"start"}, quiet());
  EXPECT_EQ(start.exit_code, 0) << start.err;
  std::string rest;
  EXPECT_TRUE(started_lines(start.out, rest) && rest.empty()) << start.out;
  EXPECT_TRUE(server.wait_for_type("auth", 2, 60s)) << log.text();
  EXPECT_TRUE(log.contains("Watchdog service not found \u2014 installing\n")) << log.text();
  EXPECT_TRUE(log.contains("Watchdog service installed and started\n")) << log.text();
  EXPECT_TRUE(has_image_path(service_key("KestrumWatchdog"), "watchdog")) << service_key("KestrumWatchdog");
  EXPECT_EQ(wait_for_state("KestrumWatchdog", 4, 10s).state, 4);

  // Again over the running installation: the watchdog runs the installed
  // binary, which is moved aside for the new copy.
  const ProcessResult again =
      run_in_wine({"install", "--server-url", server.ws_url(), "--api-key", "svc-key-2"}, quiet());
  expect_install_summary(again);
  EXPECT_TRUE(std::filesystem::exists(wine_host_path(std::string(kInstallDir) + "\\kestrum-agent.old")));
  ASSERT_TRUE(server.wait_until(
      [](const std::vector<ReceivedFrame>& frames) {
        for (const ReceivedFrame& f : frames)
          if (FakeServer::type_of(f.data) == "auth" &&
              nlohmann::json::parse(f.data)["payload"]["api_key"] == "svc-key-2")
            return true;
        return false;
      },
      60s))
      << log.text();

  // A configuration the service refuses: it stops with exit code 1 and says why.
  ASSERT_EQ(run_in_wine({"stop"}, quiet()).exit_code, 0);
  write_text(wine_host_path(std::string(kDataDir) + "\\agent.toml"),
             "[server]\nurl = \"" + server.ws_url() + "\"\napi_key = \"svc-key\"\n\n[metrics]\ninterval_seconds = 5\n");
  ASSERT_EQ(run_wine_program({"sc", "start", "KestrumAgent"}).exit_code, 0);
  const ScQuery refused = wait_for_state("KestrumAgent", 1, 20s);
  EXPECT_EQ(refused.state, 1) << refused.text;
  EXPECT_EQ(refused.exit_code, 1) << refused.text;
  EXPECT_TRUE(log.wait_for("Service error: Config load failed: Metrics interval must be at least 10 seconds\n", 10s))
      << log.text();
  EXPECT_TRUE(log.contains("Failed to load config from C:\\ProgramData\\Kestrum\\agent.toml: Metrics interval must be at "
                           "least 10 seconds\n"))
      << log.text();

  const std::string uninstalled =
      "\n** Kestrum Agent uninstalled successfully!\n"
      "\nNote: Config directory C:\\ProgramData\\Kestrum was preserved.\n"
      "Remove it manually if no longer needed.\n";
  const std::string old_copy = std::string(kInstallDir) + "\\kestrum-agent.old";
  const ProcessResult uninstall = run_in_wine({"uninstall"}, quiet());
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.err;
  // The watchdog still runs from the executable that the re-install moved
  // aside: it stays, and the user is told.
  EXPECT_EQ(uninstall.out, "Could not remove " + old_copy + " (it may be in use); delete it once nothing runs from it.\n" +
                               uninstalled);
  EXPECT_EQ(run_wine_program({stand_in(), "query", "KestrumAgent"}).out, "open error 1060\r\n");
  EXPECT_FALSE(sc_query("KestrumAgent").present);
  // The watchdog stays, as uninstall leaves it.
  EXPECT_EQ(sc_query("KestrumWatchdog").state, 4);

  // Once nothing runs from it, uninstall takes the old copy too. The
  // watchdog's process ends a moment after its stopped report.
  run_wine_program({"sc", "stop", "KestrumWatchdog"});
  ASSERT_EQ(wait_for_state("KestrumWatchdog", 1, 10s).state, 1);
  EXPECT_TRUE(std::filesystem::exists(wine_host_path(old_copy)));
  ProcessResult after;
  EXPECT_TRUE(wait_until(
      [&] {
        after = run_in_wine({"uninstall"}, quiet());
        return !std::filesystem::exists(wine_host_path(old_copy));
      },
      60s))
      << after.out;
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, uninstalled);
}

// Install and uninstall, again and again in one prefix: the system tools
// they run (schtasks leaves a desktop process behind under Wine) never hold
// them.
TEST(WineServices, InstallAndUninstallFiveTimesInARow) {
  FakeServer server;
  InstalledServicesGuard guard({{"KESTRUM_TEST_TIMINGS", "watchdog_poll_interval=600000"}},
                               {kInstallDir, std::string(kDataDir) + "\\agent.toml"});
  WineOptions bounded = quiet();
  bounded.time_limit = 60s;
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    const ProcessResult install =
        run_in_wine({"install", "--server-url", server.ws_url(), "--api-key", "svc-key"}, bounded);
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult uninstall = run_in_wine({"uninstall"}, bounded);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ::testing::Test::RecordProperty("uninstall_ms_" + std::to_string(round), std::to_string(took.count()));
    ASSERT_EQ(uninstall.exit_code, 0) << "ended within 60 s: " << uninstall.out << uninstall.err;
    EXPECT_FALSE(sc_query("KestrumAgent").present);
  }
}

// A configuration the service would refuse at its start fails the install
// before anything changes: no service, no configuration file.
TEST(WineServices, InstallRefusesAConfigurationTheServiceCannotRun) {
  InstalledServicesGuard guard({}, {kInstallDir, std::string(kDataDir) + "\\agent.toml"});
  const std::string config = wine_host_path(std::string(kDataDir) + "\\agent.toml").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"install", "--server-url", "http://127.0.0.1:1/ws", "--api-key", "K"},
       "Error: Server URL must start with ws:// or wss://"},
      {{"install", "--api-key", ""}, "Error: API key cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    const ProcessResult install = run_in_wine(c.args, quiet());
    EXPECT_EQ(install.exit_code, 1) << install.out << install.err;
    EXPECT_NE((install.out + install.err).find(c.message), std::string::npos) << install.out << install.err;
    EXPECT_EQ(install.out.find("Service started successfully"), std::string::npos) << install.out;
    EXPECT_EQ(run_wine_program({stand_in(), "query", "KestrumAgent"}).out, "open error 1060\r\n");
    EXPECT_FALSE(std::filesystem::exists(config));
    EXPECT_FALSE(std::filesystem::exists(wine_host_path(kInstalledBinary)));
  }
}

}  // namespace
}  // namespace kestrum::test
