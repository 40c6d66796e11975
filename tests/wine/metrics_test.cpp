// The Windows build's metrics report, for real under Wine: the figures of
// the machine's own sources.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "wine.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;

// The agent runs under Wine against the fake server until its first metrics message arrives; the
// payload's fields are then checked, and the agent is stopped with SIGINT and its config folder
// deleted.
TEST(WineMetrics, ReportCarriesTheMachinesFigures) {
  FakeServer server;
  server.set_ack_heartbeats(true);
  const char config[] = "C:\\kestrum-metrics-test\\agent.toml";
  // The agent is given the config's Windows path, while the test writes the file through the host
  // path that wine_host_path maps it to.
  const std::filesystem::path host = wine_host_path(config);
  std::filesystem::create_directories(host.parent_path());
  // A 10-second metrics interval leaves the first report well inside the 90-second wait below.
  std::ofstream(host) << "[server]\nurl = \"" << server.ws_url()
                      << "\"\napi_key = \"k\"\n[metrics]\ninterval_seconds = 10\n";
  WineOptions options;
  options.env["NO_COLOR"] = "1";
  auto agent = start_in_wine({"-c", config, "run"}, options);
  // On a time-out, the agent's output so far is attached to the failure.
  ASSERT_TRUE(server.wait_for_type("metrics", 1, 90s)) << agent->output_so_far();
  // Only the first metrics message's payload is checked.
  const nlohmann::json p = nlohmann::json::parse(server.texts_of_type("metrics")[0].data)["payload"];

  EXPECT_EQ(p["os_type"], "windows");
  EXPECT_EQ(p["os_version"], "10 (18362)");
  EXPECT_GE(p["cpu_percent"].get<double>(), 0.0);
  EXPECT_LE(p["cpu_percent"].get<double>(), 100.0);
  EXPECT_GT(p["memory_total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_GT(p["memory_used_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_GT(p["disk_total_bytes"].get<std::uint64_t>(), 0u);  // C:
  EXPECT_GT(p["uptime_seconds"].get<std::uint64_t>(), 0u);
  // boot_time is read as seconds since the epoch, so a zero or truncated value fails.
  EXPECT_GT(p["boot_time"].get<std::int64_t>(), 1'600'000'000);
  EXPECT_EQ(p["logged_in_user"], "root");  // the console session's user
  EXPECT_TRUE(p["user_idle_seconds"].is_number());
  EXPECT_TRUE(p["public_ip"].is_null());  // no services in the test build
  ASSERT_TRUE(p.contains("top_processes_cpu"));
  ASSERT_FALSE(p["top_processes_memory"].empty());
  bool agent_listed = false;
  for (const nlohmann::json& process : p["top_processes_memory"]) {
    EXPECT_GT(process["pid"].get<std::uint32_t>(), 0u);
    // Each listed process's owner is given as a SID string, not as an account name.
    EXPECT_TRUE(process["user"].get<std::string>().starts_with("S-1-")) << process.dump();
    // The agent's own process must be among the top memory users.
    agent_listed = agent_listed || process["name"] == "kestrum-agent-loopback.exe";
  }
  EXPECT_TRUE(agent_listed) << p["top_processes_memory"].dump();
  agent->stop(SIGINT);
  std::filesystem::remove_all(host.parent_path());
}

}  // namespace
}  // namespace kestrum::test
