// A discovery scan of the Windows build under Wine, asked for by the fake
// server over a real session: TCP probes on loopback, the system's name for
// 127.0.0.1, the neighbour table through IP Helper.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "wine.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char kConfigPath[] = "C:\\kestrum-discovery-test\\agent.toml";

TEST(WineDiscovery, ScansLoopbackInTargetOrder) {
  const std::filesystem::path config = wine_host_path(kConfigPath);
  std::filesystem::create_directories(config.parent_path());
  FakeServer server;
  std::ofstream(config) << "[server]\nurl = \"" << server.ws_url() << "\"\napi_key = \"wine-discovery\"\n";
  WineOptions options;
  options.env["NO_COLOR"] = "1";
  auto agent = start_in_wine({"-c", kConfigPath, "run"}, options);
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 90s)) << agent->output_so_far();

  // The fake server's own port is the one open port on loopback we know of.
  const std::string port = std::to_string(server.port());
  server.send_text(R"({"type":"discovery_scan","payload":{"scan_id":"5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d","config":{)"
                   R"("ip_ranges":["127.0.0.1","127.0.0.0/30"],"exclusions":["127.0.0.2"],"ports":[)" + port +
                   R"(,1,)" + port + R"(],"timeout_ms":2000,"concurrency":0}}})");
  ASSERT_TRUE(server.wait_for_type("discovery_complete", 1, 60s)) << agent->output_so_far();
  std::vector<json> found;
  for (const ReceivedFrame& f : server.texts_of_type("discovery_result")) found.push_back(json::parse(f.data)["payload"]);
  const json complete = json::parse(server.texts_of_type("discovery_complete")[0].data)["payload"];

  ASSERT_EQ(found.size(), 2u) << agent->output_so_far();
  for (const json& d : found) {
    EXPECT_EQ(d["scan_id"], "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d");
    EXPECT_EQ(d["device"]["ip"], "127.0.0.1");
    EXPECT_EQ(d["device"]["hostname"], "localhost");
    EXPECT_EQ(d["device"]["mac"], nullptr);
    EXPECT_EQ(d["device"]["open_ports"], json::array({server.port(), server.port()}));
    EXPECT_EQ(d["device"]["os_hint"], "unknown");
  }
  EXPECT_EQ(complete["total_found"], 2);
  EXPECT_TRUE(agent->wait_for_output("Discovery scan 5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d: 2 IPs to probe across 3 ports", 10s))
      << agent->output_so_far();

  const ProcessResult ended = agent->stop(SIGINT, 30s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

}  // namespace
}  // namespace kestrum::test
