// The agent binary's metrics report against the fake server, with its
// public-address services on loopback: the first report one interval after
// authentication, in key order, with the address that the third service gave
// after the first stalled past its time-out and the second answered a page.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "stalled_service.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(MetricsBinary, FirstReportAfterOneIntervalWithThePublicAddress) {
  FakeServer server;
  server.set_ack_heartbeats(true);
  server.on_http("GET", "/page", [](const HttpRequest&) { return HttpResponse{200, "<html>hello</html>", "text/html"}; });
  server.on_http("GET", "/ip", [](const HttpRequest&) { return HttpResponse{200, "203.0.113.7\n", "text/plain"}; });
  StalledService stalled;

  TempDir dir("kestrum-metrics-e2e");
  const fs::path config = dir.path() / "agent.toml";
  // The product's 10 s request time-out passes before the first report.
  std::ofstream(config) << "[server]\nurl = \"" << server.ws_url()
                        << "\"\napi_key = \"k\"\n[metrics]\ninterval_seconds = 12\n";
  ProcessOptions options;
  options.env = {{"KESTRUM_DATA_DIR", (dir.path() / "data").string()},
                 {"ProgramData", dir.path().string()},
                 {"NO_COLOR", "1"},
                 {"KESTRUM_TEST_PUBLIC_IP_SERVICES",
                  stalled.url() + " " + server.http_base() + "/page " + server.http_base() + "/ip"}};
  options.unset_env = {"KESTRUM_LOG", "KESTRUM_CONFIG"};
  BackgroundProcess agent({KESTRUM_AGENT_BINARY, "-c", config.string(), "run"}, options);

  ASSERT_TRUE(server.wait_for_type("metrics", 1, 40s)) << agent.output_so_far();
  const ReceivedFrame auth = server.texts_of_type("auth").at(0);
  const ReceivedFrame report = server.texts_of_type("metrics").at(0);
  EXPECT_GE(report.at - auth.at, 12s);

  const auto payload = nlohmann::ordered_json::parse(report.data)["payload"];
  std::vector<std::string> keys;
  for (const auto& item : payload.items()) keys.push_back(item.key());
  const std::vector<std::string> always{
      "timestamp",        "cpu_percent",       "memory_percent",   "memory_used_bytes", "memory_total_bytes",
      "disk_percent",     "disk_used_bytes",   "disk_total_bytes", "network_rx_bytes",  "network_tx_bytes",
      "os_type",          "os_version",        "hostname",         "uptime_seconds",    "boot_time",
      "logged_in_user",   "user_idle_seconds", "public_ip"};
  ASSERT_GE(keys.size(), always.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(always.size())), always);
  EXPECT_EQ(payload["public_ip"], "203.0.113.7");
  EXPECT_GT(payload["memory_total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_GT(payload["uptime_seconds"].get<std::uint64_t>(), 0u);

  // The metrics-log loop's sample at start looked the address up; the
  // report's reused it.
  std::vector<std::string> asked;
  for (const HttpRequest& r : server.http_requests()) asked.push_back(r.path);
  EXPECT_EQ(asked, (std::vector<std::string>{"/page", "/ip"}));
  agent.stop(SIGINT);
}

}  // namespace
}  // namespace kestrum::test
