// The watchdog pipe of the Windows build under Wine: its server in one
// process and the client in another, the sessions that Wine lists (none),
// runs as the user of a session given by id, and a server process that is
// not the expected one.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "wine.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char kPipe[] = "kestrum-watchdog-wine-test";

std::string probe() { return (windows_exe().parent_path() / "kestrum-watchdog-probe.exe").string(); }

class WineWatchdogPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    WineOptions options;
    options.env["NO_COLOR"] = "1";
    server_ = start_wine_program({probe(), "serve", kPipe}, options);
    ASSERT_TRUE(server_->wait_for_output("Watchdog pipe server listening on", 60s)) << server_->output_so_far();
    std::smatch m;
    const std::string out = server_->output_so_far();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("pid ([0-9]+)"))) << out;
    pid_ = m[1];
  }
  void TearDown() override {
    if (server_) server_->stop(SIGKILL, 10s);
  }

  // The reply's JSON, or "error: ..." from the client.
  std::string send(const std::string& command, const std::string& pid = "") {
    const ProcessResult r = run_wine_program({probe(), "send", kPipe, pid.empty() ? pid_ : pid, "30000", command});
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::unique_ptr<BackgroundProcess> server_;
  std::string pid_;
};

TEST_F(WineWatchdogPipe, SessionsAndRunsAsTheSessionUser) {
  EXPECT_EQ(json::parse(send(R"({"cmd":"GetActiveSessions"})"))["sessions"], json::array());
  EXPECT_EQ(json::parse(send(R"({"cmd":"RunInUserSession","shell":"cmd","command":"echo x","timeout_secs":5})"))["error"],
            "No active user sessions found");

  // Wine gives any session id the caller's own token.
  const json ran = json::parse(send(
      R"({"cmd":"RunInUserSession","session_id":1,"shell":"kestrum-child-helper","command":"out hello err oops exit 3","timeout_secs":10})"));
  EXPECT_EQ(ran["ok"], true) << ran;
  EXPECT_EQ(ran["stdout"], "hello");
  EXPECT_EQ(ran["stderr"], "oops");
  EXPECT_EQ(ran["exit_code"], 3);
  const json cmd = json::parse(
      send(R"({"cmd":"RunInUserSession","session_id":1,"shell":"CMD","command":"echo a \"b\"","timeout_secs":10})"));
  EXPECT_EQ(cmd["stdout"], "a \"b\"\r\n") << cmd;
  EXPECT_EQ(cmd["exit_code"], 0);
}

TEST_F(WineWatchdogPipe, ATimeOutAnswersAtOnceAndEndsTheTree) {
  const std::filesystem::path beat = wine_host_path("C:\\kestrum-watchdog-test\\beat.txt");
  std::filesystem::create_directories(beat.parent_path());
  std::filesystem::remove(beat);
  // The grandchild keeps the outputs open; the reply must not wait for it.
  const json late = json::parse(send(
      R"({"cmd":"RunInUserSession","session_id":1,"shell":"kestrum-child-helper",)"
      R"("command":"out started grandchild C:\\kestrum-watchdog-test\\beat.txt sleep 60000","timeout_secs":1})"));
  EXPECT_EQ(late["ok"], true) << late;
  EXPECT_EQ(late["exit_code"], 259);
  EXPECT_EQ(late["stdout"], "started");
  std::this_thread::sleep_for(500ms);
  const auto size = std::filesystem::exists(beat) ? std::filesystem::file_size(beat) : 0;
  EXPECT_GT(size, 0u) << "the grandchild ran";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(std::filesystem::exists(beat) ? std::filesystem::file_size(beat) : 0, size) << "the grandchild still beats";
}

// A command that starts work in the background answers with its own exit
// code when it ends, not 259 at the time-out; the work runs on.
TEST_F(WineWatchdogPipe, ACommandAnswersWhenItEndsItself) {
  const std::filesystem::path done = wine_host_path("C:\\kestrum-watchdog-test\\m.txt");
  std::filesystem::create_directories(done.parent_path());
  std::filesystem::remove(done);
  const json ran = json::parse(send(
      R"({"cmd":"RunInUserSession","session_id":1,"shell":"cmd","command":"start /b cmd /c \"ping -n 6 127.0.0.1 >NUL& )"
      R"(echo bg> C:\\kestrum-watchdog-test\\m.txt\" >NUL 2>NUL <NUL& echo launched& exit 3","timeout_secs":4})"));
  EXPECT_EQ(ran["ok"], true) << ran;
  EXPECT_EQ(ran["exit_code"], 3) << ran;
  EXPECT_EQ(ran["stdout"], "launched\r\n");
  for (int i = 0; i < 600 && !std::filesystem::exists(done); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(std::filesystem::exists(done)) << "the background work was ended";
}

TEST_F(WineWatchdogPipe, AServerThatIsNotTheWatchdogIsRefused) {
  const std::string other = std::to_string(std::stoul(pid_) + 4);
  EXPECT_EQ(send(R"({"cmd":"StopSelf"})", other),
            "error: Failed to open watchdog pipe: the pipe is served by process " + pid_ +
                ", not by the watchdog service (process " + other + ")");
  EXPECT_EQ(server_->output_so_far().find("received command"), std::string::npos) << "nothing was sent";
  EXPECT_NE(send(R"({"cmd":"StopSelf"})").find("\"ok\":true"), std::string::npos);
}

TEST_F(WineWatchdogPipe, ClientsThatComeAndGoOrHoldEveryInstanceLeaveThePipeServing) {
  const std::string client = (windows_exe().parent_path() / "kestrum-pipe-client.exe").string();
  WineOptions options;
  options.time_limit = 300s;
  const ProcessResult cycles = run_wine_program({client, "cycle", kPipe, "300"}, options);
  EXPECT_NE(cycles.out.find("opened: 300"), std::string::npos) << cycles.out << cycles.err;
  EXPECT_EQ(json::parse(send(R"({"cmd":"GetActiveSessions"})"))["sessions"], json::array());

  // More connections at once than the system allows instances of one name.
  const ProcessResult held = run_wine_program({client, "hold", kPipe, "300"}, options);
  std::printf("%s", held.out.c_str());
  EXPECT_EQ(json::parse(send(R"({"cmd":"GetActiveSessions"})"))["sessions"], json::array());
  EXPECT_EQ(server_->output_so_far().find("server ended"), std::string::npos) << server_->output_so_far();
}

}  // namespace
}  // namespace kestrum::test
