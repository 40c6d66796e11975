// The real agent binary against the fake server, at the product's timings:
// connect, authenticate, report the network first, answer the server, apply
// live settings, reconnect after a dropped connection, end a session on a
// close frame; over wss only with a trusted CA and a matching name.
#include <gtest/gtest.h>

#include "temp_dir.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <sstream>

#include <fmt/format.h>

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

// Ctrl-C while work is under way or waiting: the agent ends in order, with
// exit code 0, whatever its tasks were doing.
class BinaryShutdown : public SessionBinary {
 protected:
  // A program of that name in a folder of its own; it records its start in
  // "<name>.starts" and runs until "release" appears (or the folder goes).
  fs::path stand_in(const std::string& name, const std::string& then = "") {
    const fs::path tools = dir_ / "tools";
    fs::create_directories(tools);
    const fs::path p = tools / name;
    std::ofstream(p) << "#!/bin/sh\necho started >> '" << (tools / (name + ".starts")).string() << "'\n"
                     << "while [ ! -f '" << (tools / "release").string() << "' ] && [ -d '" << tools.string()
                     << "' ]; do sleep 0.5; done\n"
                     << then << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return tools;
  }
  std::size_t starts(const std::string& name) {
    const std::string text = read_text(dir_ / "tools" / (name + ".starts"));
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  bool wait_for_starts(const std::string& name, std::size_t n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (starts(name) < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return starts(name) >= n;
  }
  ~BinaryShutdown() override { std::ofstream(dir_ / "tools" / "release"); }

  // Judges what shows a fault of the end: its exit code, anything on stderr
  // (main's error, a crash, a sanitizer's report) and an error logged after
  // the shutdown began. A warning may still come from work already under way
  // then (the start's inventory queries, for one): the agent does not wait
  // for it, and it is not the end's to answer for.
  static void expect_clean_stop(BackgroundProcess& agent) {
    const ProcessResult r = agent.stop(SIGINT);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::size_t end = r.out.find("Kestrum Agent shutting down");
    ASSERT_NE(end, std::string::npos) << r.out;
    const std::string after = r.out.substr(end);
    EXPECT_EQ(after.find(" ERROR "), std::string::npos) << after;
    EXPECT_EQ(r.err, "");
  }
};

TEST_F(BinaryShutdown, WithALongCheckThatARepeatedRequestJoined) {
  ProcessOptions o = options();
  o.env["KESTRUM_TEST_SYSTEM_TOOLS"] = stand_in("ping").string();
  FakeServer server;
  server.set_ack_heartbeats(true);
  BackgroundProcess agent({KESTRUM_AGENT_BINARY, "-c", write_config(server.ws_url()).string(), "run"}, o);
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 20s)) << agent.output_so_far();
  for (int i = 1; i <= 2; ++i) {
    server.send_text(R"({"type":"checks_payload","payload":{"checks":[)"
                     R"({"check_id":"00000000-0000-4000-8000-00000000ffff","check_type":"ping","name":"long",)"
                     R"("ping_hostname":"127.0.0.1","ping_count":500},)"
                     R"({"check_id":"00000000-0000-4000-8000-00000000000)" + std::to_string(i) +
                     R"(","check_type":"memory","name":"mem"}]}})");
    // The memory check of each request answers at once; the second request's
    // ping joins the first, which runs until the release.
    ASSERT_TRUE(server.wait_for_type("check_result", static_cast<std::size_t>(i), 20s)) << agent.output_so_far();
  }
  ASSERT_TRUE(wait_for_starts("ping", 1, 20s));
  expect_clean_stop(agent);
  EXPECT_EQ(starts("ping"), 1u);
}

TEST_F(BinaryShutdown, WithScriptsRunningAndScriptsWaitingForAPlace) {
  constexpr int kRunning = 64, kWaiting = 66;
  ProcessOptions o = options();
  // cmd.exe takes `/d /s /c ""<file>" <args>"`; the scripts themselves are
  // never read.
  o.env["PATH"] = stand_in("cmd.exe").string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "");
  FakeServer server;
  server.set_ack_heartbeats(true);
  BackgroundProcess agent({KESTRUM_AGENT_BINARY, "-c", write_config(server.ws_url()).string(), "run"}, o);
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 20s)) << agent.output_so_far();
  for (int i = 0; i < kRunning + kWaiting; ++i)
    server.send_text(fmt::format(R"({{"type":"run_script","payload":{{"run_id":"00000000-0000-4000-8000-{:012}",)"
                                 R"("shell":"cmd","body":"exit 0","timeout_seconds":600,"args":[],"env_vars":[],)"
                                 R"("run_as_user":false}}}})",
                                 i));
  ASSERT_TRUE(agent.wait_for_output(fmt::format("run_id=00000000-0000-4000-8000-{:012}", kRunning + kWaiting - 1), 20s));
  ASSERT_TRUE(wait_for_starts("cmd.exe", kRunning, 30s)) << agent.output_so_far();
  expect_clean_stop(agent);
  EXPECT_EQ(starts("cmd.exe"), static_cast<std::size_t>(kRunning));
}

}  // namespace
}  // namespace kestrum::test
