// Ctrl-C of the Windows build under Wine while work is under way or waiting
// for its place: the agent ends in order, with exit code 0, whatever its
// tasks were doing.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "wine.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char kFolder[] = "C:\\kestrum-shutdown-test";

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether a process of this suite's prefix runs with `words` in its command
// line: what the agent started is a process on this side, too.
bool runs_in_prefix(std::string_view words) {
  std::string prefix_entry = "WINEPREFIX=" + wine_prefix().string();
  prefix_entry.push_back('\0');
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string line = file_text(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(words) == std::string::npos) continue;
    if (file_text(entry.path() / "environ").find(prefix_entry) != std::string::npos) return true;
  }
  return false;
}

class WineShutdown : public ::testing::Test {
 protected:
  WineShutdown() {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~WineShutdown() override {
    // The scripts outlive the agent by design.
    run_wine_program({"taskkill", "/f", "/im", "ping.exe"});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<BackgroundProcess> start_agent(const FakeServer& server) {
    std::ofstream(dir_ / "agent.toml") << "[server]\nurl = \"" << server.ws_url() << "\"\napi_key = \"k\"\n";
    WineOptions options;
    options.env["NO_COLOR"] = "1";
    return start_in_wine({"-c", std::string(kFolder) + "\\agent.toml", "run"}, options);
  }

  // Judges what shows a fault of the end: its exit code, a crash Wine
  // reports, and an error logged after the shutdown began; not a warning
  // that work already under way may still write.
  static void expect_clean_stop(BackgroundProcess& agent) {
    // Wine turns the interrupt into the console's Ctrl-C.
    const ProcessResult r = agent.stop(SIGINT, 60s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::size_t end = r.out.find("Kestrum Agent shutting down");
    ASSERT_NE(end, std::string::npos) << r.out;
    const std::string after = r.out.substr(end);
    EXPECT_EQ(after.find(" ERROR "), std::string::npos) << after;
    EXPECT_EQ(r.err.find("Unhandled"), std::string::npos) << r.err;
  }

  const fs::path dir_ = wine_host_path(kFolder);
};

TEST_F(WineShutdown, CtrlCWithALongCheckThatARepeatedRequestJoined) {
  FakeServer server;
  server.set_ack_heartbeats(true);
  auto agent = start_agent(server);
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 90s)) << agent->output_so_far();
  for (int i = 1; i <= 2; ++i) {
    server.send_text(R"({"type":"checks_payload","payload":{"checks":[)"
                     R"({"check_id":"00000000-0000-4000-8000-00000000ffff","check_type":"ping","name":"long",)"
                     R"("ping_hostname":"127.0.0.1","ping_count":300},)"
                     R"({"check_id":"00000000-0000-4000-8000-00000000000)" + std::to_string(i) +
                     R"(","check_type":"memory","name":"mem"}]}})");
    ASSERT_TRUE(server.wait_for_type("check_result", static_cast<std::size_t>(i), 60s)) << agent->output_so_far();
  }
  // The interrupt is meant for the ping under way.
  bool pinging = false;
  for (int i = 0; i < 600 && !(pinging = runs_in_prefix("ping.exe -n 300 ")); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(pinging) << agent->output_so_far();
  for (const ReceivedFrame& f : server.texts_of_type("check_result"))
    EXPECT_EQ(f.data.find("ffff"), std::string::npos) << "the ping was to be still running: " << f.data;
  expect_clean_stop(*agent);
}

TEST_F(WineShutdown, CtrlCWithScriptsRunningAndScriptsWaitingForAPlace) {
  constexpr int kRunning = 64, kWaiting = 66;
  FakeServer server;
  server.set_ack_heartbeats(true);
  auto agent = start_agent(server);
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 90s)) << agent->output_so_far();
  for (int i = 0; i < kRunning + kWaiting; ++i)
    server.send_text(nlohmann::json{{"type", "run_script"},
                                    {"payload",
                                     {{"run_id", fmt::format("00000000-0000-4000-8000-{:012}", i)},
                                      {"shell", "cmd"},
                                      {"body", std::string("@echo x> ") + kFolder + "\\%1.started\r\n"
                                                   "@ping -n 120 127.0.0.1 >nul\r\n"},
                                      {"timeout_seconds", 600},
                                      {"args", {std::to_string(i)}},
                                      {"env_vars", nlohmann::json::array()},
                                      {"run_as_user", false}}}}
                         .dump());
  auto started = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) n += e.path().extension() == ".started";
    return n;
  };
  for (int i = 0; i < 1200 && started() < kRunning; ++i) {
    agent->output_so_far();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(started(), static_cast<std::size_t>(kRunning)) << agent->output_so_far();
  expect_clean_stop(*agent);
  EXPECT_EQ(started(), static_cast<std::size_t>(kRunning)) << "no waiting script started at the end";
}

}  // namespace
}  // namespace kestrum::test
