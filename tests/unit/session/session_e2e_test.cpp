// The real agent binary against the fake server, at the product's timings:
// connect, authenticate, report the network first, answer the server, apply
// live settings, reconnect after a dropped connection, end a session on a
// close frame; over wss only with a trusted CA and a matching name.
#include <gtest/gtest.h>

#include "temp_dir.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "fake_server.h"
#include "session_fixture.h"
#include "subprocess.h"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SessionBinary : public ::testing::Test {
 protected:
  ProcessOptions options() const {
    ProcessOptions o;
    o.env = {{"KESTRUM_DATA_DIR", (dir_ / "data").string()}, {"ProgramData", dir_.string()}, {"NO_COLOR", "1"}};
    o.unset_env = {"KESTRUM_LOG", "KESTRUM_CONFIG", "SSL_CERT_FILE", "SSL_CERT_DIR"};
    return o;
  }
  fs::path write_config(const std::string& url) {
    const fs::path path = dir_ / "agent.toml";
    std::ofstream(path) << "[server]\nurl = \"" << url << "\"\napi_key = \"e2e-key\"\n";
    return path;
  }
  TempDir temp_{"kestrum-e2e"};
  const fs::path& dir_ = temp_.path();
};

TEST_F(SessionBinary, ConnectsAuthenticatesServesAndReconnects) {
  FakeServer server;
  server.set_ack_heartbeats(true);
  BackgroundProcess agent({KESTRUM_AGENT_BINARY, "-c", write_config(server.ws_url()).string(), "run"}, options());
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 20s)) << agent.output_so_far();

  const std::vector<ReceivedFrame> frames = server.frames();
  const std::vector<std::string> types = types_of(frames);
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], "auth");
  EXPECT_EQ(types[1], "network_state");
  const nlohmann::json auth = json_of(frames[0])["payload"];
  EXPECT_EQ(auth["api_key"], "e2e-key");
  EXPECT_EQ(auth["agent_version"], "0.6.27");
  EXPECT_EQ(auth["os_type"], "windows");
  EXPECT_EQ(auth["architecture"], "amd64");
  EXPECT_FALSE(auth["device_id"].get<std::string>().empty());
  EXPECT_FALSE(auth.contains("previous_version"));
  EXPECT_FALSE(auth.contains("pending_update_id"));
  EXPECT_EQ(read_text(dir_ / "data" / "agent-id.txt"), server.agent_id());

  server.send_text(R"({"type":"cancel_command","payload":{"command_id":"0b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d"}})");
  server.send_text(R"({"type":"tunnel_data","payload":{"channel_id":"c1","data":{"type":"terminal","payload":{"command":"dir"}}}})");
  server.send_text(R"({"type":"config_update","payload":{"metrics":{"interval_seconds":30}}})");
  ASSERT_TRUE(server.wait_for_type("command_cancelled", 1, 10s));
  ASSERT_TRUE(server.wait_for_type("tunnel_data", 1, 10s));
  EXPECT_EQ(json_of(server.texts_of_type("tunnel_data")[0])["payload"]["data"]["payload"]["stderr"],
            "Terminal execution not yet implemented (Phase 2)");
  EXPECT_TRUE(agent.wait_for_output("Applied config update from server", 10s));

  // A dropped connection: the agent pauses (1 to 10 s) and connects again.
  ASSERT_TRUE(server.drop());
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 20s, 2)) << agent.output_so_far();
  EXPECT_TRUE(agent.wait_for_output("Reconnecting in ", 10s));
  // A close frame ends the session with success.
  ASSERT_TRUE(server.close(1000, "bye"));
  EXPECT_TRUE(agent.wait_for_output("WebSocket connection closed normally, reconnecting...", 10s))
      << agent.output_so_far();

  const ProcessResult r = agent.stop(SIGINT);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Server closed connection: Some(CloseFrame { code: 1000, reason: \"bye\" })"),
            std::string::npos);
}

TEST_F(SessionBinary, WssNeedsATrustedCaAndTheRightName) {
  FakeServer server({.tls = true});
  {
    // Not trusted: the handshake is refused and nothing reaches the server.
    BackgroundProcess agent({KESTRUM_AGENT_BINARY, "-c", write_config(server.ws_url()).string(), "run"}, options());
    EXPECT_TRUE(agent.wait_for_output("Failed to connect to WebSocket server", 20s)) << agent.output_so_far();
    agent.stop(SIGINT);
    EXPECT_EQ(server.connections(), 0);
  }
  {
    // Trusted through OpenSSL's own CA-bundle setting, but addressed by IP.
    ProcessOptions o = options();
    o.env["SSL_CERT_FILE"] = shared_test_ca().cert_file.string();
    const std::string by_ip = "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws";
    BackgroundProcess agent({KESTRUM_AGENT_BINARY, "-c", write_config(by_ip).string(), "run"}, o);
    EXPECT_TRUE(agent.wait_for_output("Failed to connect to WebSocket server", 20s)) << agent.output_so_far();
    agent.stop(SIGINT);
    EXPECT_EQ(server.connections(), 0);
  }
  {
    ProcessOptions o = options();
    o.env["SSL_CERT_FILE"] = shared_test_ca().cert_file.string();
    BackgroundProcess agent({KESTRUM_AGENT_BINARY, "-c", write_config(server.ws_url()).string(), "run"}, o);
    EXPECT_TRUE(server.wait_for_type("network_state", 1, 20s)) << agent.output_so_far();
    agent.stop(SIGINT);
  }
}

}  // namespace
}  // namespace kestrum::test
