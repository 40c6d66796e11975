// The coding-assistant task's folder check under Wine: the folder and the
// context files are compared as the objects the system opens. Wine 8 cannot
// make a junction (FSCTL_SET_REPARSE_POINT answers 50, `mklink /J` makes
// nothing), but it follows a link of the host's file system inside the prefix
// exactly as Windows follows a junction, and GetFinalPathNameByHandleW names
// its target: that link stands in for the junction.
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
namespace fs = std::filesystem;

std::string claude_task(const std::string& id, const nlohmann::json& task) {
  return nlohmann::json{{"type", "command"},
                        {"payload",
                         {{"id", id},
                          {"command_type", {{"claude_task", task}}},
                          {"command", ""},
                          {"timeout_seconds", 30},
                          {"elevated", false}}}}
      .dump();
}

TEST(WineClaudeFolder, FinalPathsDecideNotSpellings) {
  const fs::path dir = wine_host_path("C:\\kestrum-claude-test");
  const fs::path shares = wine_host_path("C:\\Shares");
  fs::remove_all(dir);
  fs::remove_all(shares);
  fs::create_directories(dir);
  fs::create_directories(shares / "test" / "LongFolderName");
  // C:\Shares\test\link -> C:\windows
  fs::create_directory_symlink("../../windows", shares / "test" / "link");
  fs::copy_file(windows_exe(), dir / "kestrum-agent.exe");
  FakeServer server;
  server.set_ack_heartbeats(true);
  std::ofstream(dir / "agent.toml") << "[server]\nurl = \"" << server.ws_url() << "\"\napi_key = \"k\"\n";
  WineOptions options;
  options.env["NO_COLOR"] = "1";
  auto agent = start_wine_program(
      {(dir / "kestrum-agent.exe").string(), "-c", "C:\\kestrum-claude-test\\agent.toml", "run"}, options);
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 60s)) << agent->output_so_far();

  struct Case {
    nlohmann::json task;
    int exit_code;  // -1: refused by the check; 1: passed it (no `claude` program to run)
    std::string stderr_start;
  };
  const std::string ran = "[ERROR] Failed to execute Claude Code: ";
  const Case cases[] = {
      {{{"task", "t"}, {"working_directory", "C:\\Shares\\test\\link"}},
       -1,
       "[ERROR] Working directory 'C:\\Shares\\test\\link' is outside allowed path 'C:\\Shares\\test'"},
      {{{"task", "t"}, {"working_directory", "C:\\Shares\\test\\link\\system32"}},
       -1,
       "[ERROR] Working directory 'C:\\Shares\\test\\link\\system32' is outside allowed path 'C:\\Shares\\test'"},
      {{{"task", "t"}, {"context_files", {"C:\\Shares\\test\\link\\win.ini"}}},
       -1,
       "[ERROR] Context file 'C:\\Shares\\test\\link\\win.ini' is outside allowed path 'C:\\Shares\\test'"},
      {{{"task", "t"}, {"working_directory", "c:\\shares\\test"}}, 1, ran},
      {{{"task", "t"}, {"working_directory", "C:\\Shares\\test."}}, 1, ran},
      // Wine's 8.3 name of LongFolderName (a hash of the long name).
      {{{"task", "t"}, {"working_directory", "C:\\SHARES\\TEST\\LONG~NYX"}}, 1, ran},
  };
  // One at a time: at most two tasks run at once.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(i + 1);
    server.send_text(claude_task(id, cases[i].task));
    ASSERT_TRUE(server.wait_for_type("command_result", i + 1, 60s)) << agent->output_so_far();
    nlohmann::json result;
    for (const ReceivedFrame& f : server.texts_of_type("command_result")) {
      nlohmann::json p = nlohmann::json::parse(f.data)["payload"];
      if (p["command_id"] == id) result = p;
    }
    SCOPED_TRACE(cases[i].task.dump());
    ASSERT_FALSE(result.is_null());
    EXPECT_EQ(result["exit_code"], cases[i].exit_code);
    EXPECT_EQ(result["stderr"].get<std::string>().rfind(cases[i].stderr_start, 0), 0u) << result["stderr"];
  }

  agent->stop(SIGINT);
  fs::remove_all(dir);
  fs::remove_all(shares);
}

// The tool (a stand-in beside the agent) swaps the folder on the way to its
// context file for another folder of that name as it starts: held by the
// agent since the check, the folder cannot be moved, and the tool reads the
// file that was checked.
TEST(WineClaudeFolder, AFolderOnTheWayCannotBeSwappedAfterTheCheck) {
  const fs::path dir = wine_host_path("C:\\kestrum-claude-test");
  const fs::path shares = wine_host_path("C:\\Shares");
  fs::remove_all(dir);
  fs::remove_all(shares);
  fs::create_directories(dir);
  fs::create_directories(shares / "test" / "sub");
  std::ofstream(shares / "test" / "sub" / "win.ini") << "checked\n";
  fs::copy_file(windows_exe(), dir / "kestrum-agent.exe");
  fs::copy_file(windows_exe().parent_path() / "kestrum-stand-in.exe", dir / "claude.exe");
  FakeServer server;
  server.set_ack_heartbeats(true);
  std::ofstream(dir / "agent.toml") << "[server]\nurl = \"" << server.ws_url() << "\"\napi_key = \"k\"\n";
  WineOptions options;
  options.env["NO_COLOR"] = "1";
  auto agent = start_wine_program(
      {(dir / "kestrum-agent.exe").string(), "-c", "C:\\kestrum-claude-test\\agent.toml", "run"}, options);
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 60s)) << agent->output_so_far();

  server.send_text(claude_task("00000000-0000-4000-8000-000000000101",
                               {{"task", "t"}, {"context_files", {"sub\\win.ini"}}}));
  ASSERT_TRUE(server.wait_for_type("command_result", 1, 60s)) << agent->output_so_far();
  const nlohmann::json result = nlohmann::json::parse(server.texts_of_type("command_result")[0].data)["payload"];
  std::printf("the tool printed: %s\n", result["stdout"].dump().c_str());
  EXPECT_EQ(result["exit_code"], 0) << result.dump();
  EXPECT_EQ(result["stdout"], "swap error 32\nchecked") << "32: the sharing violation";

  agent->stop(SIGINT);
  fs::remove_all(dir);
  fs::remove_all(shares);
}

}  // namespace
}  // namespace kestrum::test
