// The server session of the Windows build, for real under Wine, against the
// fake server on loopback: the same exchange as natively, the agent id in
// C:\ProgramData\Kestrum, and wss trusted through the machine's ROOT store.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "test_ca.h"
#include "wine.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;

// This folder is not shared with the registry test's configuration.
const char kConfigPath[] = "C:\\kestrum-session-test\\agent.toml";

void write_config(const std::string& url) {
  const std::filesystem::path host = wine_host_path(kConfigPath);
  std::filesystem::create_directories(host.parent_path());
  // Each call overwrites the file, so the next agent started picks up the new URL.
  std::ofstream(host) << "[server]\nurl = \"" << url << "\"\napi_key = \"wine-e2e-key\"\n";
}

// The configuration is rewritten before every start. NO_COLOR keeps the output plain for the text
// matches.
std::unique_ptr<BackgroundProcess> start_agent(const std::string& url) {
  write_config(url);
  WineOptions options;
  options.env["NO_COLOR"] = "1";
  return start_in_wine({"-c", kConfigPath, "run"}, options);
}

// The file is read in binary mode so that the comparison sees the bytes exactly as the agent wrote
// them.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

nlohmann::json payload_of(const ReceivedFrame& f) { return nlohmann::json::parse(f.data)["payload"]; }

void trust(const TestCa& ca) {
  const ProcessResult r = trust_in_wine(ca);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(WineSession, ConnectsAuthenticatesServesAndReconnects) {
  FakeServer server;
  server.set_ack_heartbeats(true);
  const std::filesystem::path agent_id_file = wine_host_path("C:\\ProgramData\\Kestrum\\agent-id.txt");
  // The file is removed so that the agent starts without a stored id. After the session it must
  // hold the id the server assigned.
  std::filesystem::remove(agent_id_file);
  auto agent = start_agent(server.ws_url());
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 90s)) << agent->output_so_far();

  // Only the text frames are kept, in the order received. The first two must be auth and then
  // network_state.
  std::vector<std::string> types;
  for (const ReceivedFrame& f : server.frames())
    if (f.kind == FrameKind::Text) types.push_back(FakeServer::type_of(f.data));
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], "auth");
  EXPECT_EQ(types[1], "network_state");
  const nlohmann::json auth = payload_of(server.texts_of_type("auth")[0]);
  EXPECT_EQ(auth["api_key"], "wine-e2e-key");
  EXPECT_EQ(auth["os_type"], "windows");
  EXPECT_EQ(auth["agent_version"], "0.6.27");
  EXPECT_EQ(auth["architecture"], "amd64");
  // device_id must start with "win-". The failure message points at the prefix's MachineGuid.
  EXPECT_EQ(auth["device_id"].get<std::string>().rfind("win-", 0), 0u) << "the prefix's MachineGuid: " << auth;
  EXPECT_EQ(auth["os_version"].get<std::string>().rfind("10 (", 0), 0u) << auth;
  EXPECT_FALSE(auth.contains("previous_version"));
  EXPECT_FALSE(auth.contains("pending_update_id"));
  EXPECT_EQ(read_text(agent_id_file), server.agent_id());
  // IP Helper's view of the machine: this host's routable interfaces.
  const nlohmann::json network = payload_of(server.texts_of_type("network_state")[0]);
  // state_hash must be exactly 16 characters long.
  EXPECT_EQ(network["state_hash"].get<std::string>().size(), 16u);
  ASSERT_FALSE(network["interfaces"].empty()) << network;
  for (const auto& i : network["interfaces"]) {
    EXPECT_FALSE(i["name"].get<std::string>().empty()) << i;
    // Each interface must carry at least one address, of either family.
    EXPECT_FALSE(i["ipv4_addresses"].empty() && i["ipv6_addresses"].empty()) << i;
  }

  // The three requests are sent back to back and each is answered on its own.
  server.send_text(R"({"type":"cancel_command","payload":{"command_id":"0b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d"}})");
  server.send_text(R"({"type":"tunnel_data","payload":{"channel_id":"c1","data":{"type":"terminal","payload":{"command":"dir"}}}})");
  server.send_text(R"({"type":"config_update","payload":{"metrics":{"interval_seconds":30}}})");
  ASSERT_TRUE(server.wait_for_type("command_cancelled", 1, 20s)) << agent->output_so_far();
  ASSERT_TRUE(server.wait_for_type("tunnel_data", 1, 20s));
  EXPECT_EQ(payload_of(server.texts_of_type("tunnel_data")[0])["data"]["payload"]["stderr"],
            "Terminal execution not yet implemented (Phase 2)");
  EXPECT_TRUE(agent->wait_for_output("Applied config update from server", 20s));

  // drop cuts the connection without a close frame. The agent must connect again and send
  // network_state again.
  ASSERT_TRUE(server.drop());
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 30s, 2)) << agent->output_so_far();
  // Code 1000 is a normal closure, which the agent logs before it reconnects.
  ASSERT_TRUE(server.close(1000, "bye"));
  EXPECT_TRUE(agent->wait_for_output("WebSocket connection closed normally, reconnecting...", 20s))
      << agent->output_so_far();

  const ProcessResult r = agent->stop(SIGINT, 30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The "Reconnecting in " line shows that the agent waits before each new attempt.
  EXPECT_NE(r.out.find("Reconnecting in "), std::string::npos);
}

// A server that stops reading once it has answered auth, while it floods
// the agent with requests whose answers are large (a listing of the classes'
// keys each): the answers fill the socket and the agent's write stalls. The
// write bound ends the session, and the agent connects again.
TEST(WineSession, AServerThatStopsReadingIsLeftForANewConnection) {
  FakeServer server;
  // Answering 600 listings of HKLM\SOFTWARE\Classes fills the socket once the server stops
  // reading.
  server.stall_after_auth(registry_listing_requests(600, "HKLM\\SOFTWARE\\Classes"));
  write_config(server.ws_url());
  WineOptions options;
  options.env["NO_COLOR"] = "1";
  // The silence limit is shortened through the test timings variable.
  options.env["KESTRUM_TEST_TIMINGS"] = "silence_limit=5000";
  // 300 s covers the 90 s wait for the first connection plus the 180 s wait for the second.
  options.time_limit = 300s;
  auto agent = start_in_wine({"-c", kConfigPath, "run"}, options);
  // Only the end of the output tells anything.
  const auto output_end = [&agent] {
    const std::string out = agent->output_so_far();
    // Only the last 3000 characters are kept. std::min stops substr from going out of range when
    // the output is shorter.
    return out.substr(out.size() - std::min<std::size_t>(out.size(), 3000));
  };
  ASSERT_TRUE(server.wait_for_connections(1, 90s)) << output_end();
  // The time is taken once the first session exists, so the recorded property measures how long
  // the stalled session lasted.
  const auto stalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.wait_for_connections(2, 180s)) << "the stalled session was never left\n" << output_end();
  RecordProperty("reconnected_after_s", static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                                             std::chrono::steady_clock::now() - stalled).count()));
  // The reconnect must come from the silence bound and not from some other error.
  EXPECT_TRUE(agent->wait_for_output("Connection timeout: no server activity", 20s)) << output_end();
  agent->stop(SIGINT, 30s);
}

TEST(WineSession, WssTrustsTheMachineRootStoreAndChecksTheName) {
  // A CA that was never imported: refused.
  {
    // The certificate is signed by a CA that is never imported into Wine.
    const TestCa stranger = make_test_ca("Kestrum Untrusted Test CA");
    FakeServer server({.tls = true, .certificate = make_server_certificate(stranger, "localhost")});
    auto agent = start_agent(server.ws_url());
    EXPECT_TRUE(agent->wait_for_output("Failed to connect to WebSocket server", 90s)) << agent->output_so_far();
    agent->stop(SIGINT, 30s);
    // The refused handshake never becomes a connection that the server counts.
    EXPECT_EQ(server.connections(), 0);
  }
  // From here on, the shared CA is in the machine's ROOT store.
  trust(shared_test_ca());
  FakeServer server({.tls = true});
  // Trusted, but addressed by a name the certificate does not carry.
  {
    auto agent = start_agent("wss://127.0.0.1:" + std::to_string(server.port()) + "/ws");
    EXPECT_TRUE(agent->wait_for_output("Failed to connect to WebSocket server", 90s)) << agent->output_so_far();
    agent->stop(SIGINT, 30s);
    EXPECT_EQ(server.connections(), 0);
  }
  {
    // The name in ws_url matches the certificate, so the session reaches network_state.
    auto agent = start_agent(server.ws_url());
    EXPECT_TRUE(server.wait_for_type("network_state", 1, 90s)) << agent->output_so_far();
    const ProcessResult r = agent->stop(SIGINT, 30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

}  // namespace
}  // namespace kestrum::test
