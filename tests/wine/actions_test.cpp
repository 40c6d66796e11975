// Remote actions of the Windows build under Wine: commands through the real
// cmd.exe with the child helper as the program, a batch script, and the
// user inventory with Wine's PowerShell stub (which prints nothing), never
// with a powershell.exe planted first on PATH.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "wine.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

nlohmann::json result_of(FakeServer& server, const std::string& type, const std::string& key, const std::string& id) {
  for (const ReceivedFrame& f : server.texts_of_type(type)) {
    nlohmann::json p = nlohmann::json::parse(f.data)["payload"];
    if (p[key] == id) return p;
  }
  return nullptr;
}

std::string command(const std::string& id, const std::string& text, int timeout) {
  return nlohmann::json{{"type", "command"},
                        {"payload",
                         {{"id", id},
                          {"command_type", "shell"},
                          {"command", text},
                          {"timeout_seconds", timeout},
                          {"elevated", false}}}}
      .dump();
}

// A private copy of the agent in the folder (made afresh), run in the
// foreground against the server.
std::unique_ptr<BackgroundProcess> start_agent(const fs::path& dir, const FakeServer& server,
                                               std::map<std::string, std::string> env = {}) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(windows_exe(), dir / "kestrum-agent.exe");
  std::ofstream(dir / "agent.toml") << "[server]\nurl = \"" << server.ws_url() << "\"\napi_key = \"k\"\n";
  WineOptions options;
  options.env = std::move(env);
  options.env["NO_COLOR"] = "1";
  return start_wine_program({(dir / "kestrum-agent.exe").string(), "-c", "C:\\kestrum-actions-test\\agent.toml", "run"},
                            options);
}

TEST(WineActions, CommandsScriptsAndTheUserInventory) {
  const fs::path dir = wine_host_path("C:\\kestrum-actions-test");
  // A powershell.exe that records its calls and prints a user "planted",
  // first on PATH (Wine puts WINEPATH before the system's PATH).
  const fs::path planted = wine_host_path("C:\\kestrum-actions-planted");
  fs::remove_all(planted);
  fs::create_directories(planted);
  fs::copy_file(windows_exe().parent_path() / "kestrum-stand-in.exe", planted / "powershell.exe");
  FakeServer server;
  server.set_ack_heartbeats(true);
  auto agent = start_agent(dir, server, {{"WINEPATH", "C:\\kestrum-actions-planted"}});
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 60s)) << agent->output_so_far();
  fs::copy_file(windows_exe().parent_path() / "kestrum-child-helper.exe", dir / "helper.exe");

  const std::string helper = "C:\\kestrum-actions-test\\helper.exe";
  const std::string beat = "C:\\kestrum-actions-test\\beat.txt";
  server.send_text(command("00000000-0000-4000-8000-000000000001", helper + " out hello err oops exit 3", 60));
  server.send_text(command("00000000-0000-4000-8000-000000000002", helper + " crash", 60));
  // The time-out leaves a loaded machine ample time to start the chain
  // (cmd, the helper, its grandchild); the grandchild's first beat is seen
  // before the time-out can end it.
  server.send_text(command("00000000-0000-4000-8000-000000000003", helper + " grandchild " + beat + " sleep 60000", 30));
  server.send_text(R"({"type":"run_script","payload":{"run_id":"00000000-0000-4000-8000-000000000004","shell":"cmd",)"
                   R"("body":"@echo off\r\necho %1 %GREETING%\r\nexit /b 7\r\n","timeout_seconds":60,"args":["hi"],)"
                   R"("env_vars":["GREETING=there"],"run_as_user":false}})");
  server.send_text(R"({"type":"request_user_inventory"})");
  // A server's PowerShell command finds powershell.exe as the server asks: through PATH.
  server.send_text(nlohmann::json{{"type", "command"},
                                  {"payload",
                                   {{"id", "00000000-0000-4000-8000-000000000005"},
                                    {"command_type", "power_shell"},
                                    {"command", "Get-Date"},
                                    {"timeout_seconds", 60},
                                    {"elevated", false}}}}
                       .dump());
  const fs::path beat_file = wine_host_path(beat);
  const auto beat_limit = std::chrono::steady_clock::now() + 25s;
  while (!fs::exists(beat_file) && std::chrono::steady_clock::now() < beat_limit) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(beat_file)) << "the grandchild did not start within 25 s\n" << agent->output_so_far();
  EXPECT_TRUE(result_of(server, "command_result", "command_id", "00000000-0000-4000-8000-000000000003").is_null())
      << "the grandchild's start was seen before the time-out";
  ASSERT_TRUE(server.wait_for_type("command_result", 4, 90s)) << agent->output_so_far();
  ASSERT_TRUE(server.wait_for_type("script_result", 1, 60s)) << agent->output_so_far();
  ASSERT_TRUE(server.wait_for_type("user_inventory_report", 1, 60s)) << agent->output_so_far();

  const nlohmann::json exited = result_of(server, "command_result", "command_id", "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(exited["exit_code"], 3);
  EXPECT_EQ(exited["stdout"], "hello");
  EXPECT_EQ(exited["stderr"], "oops");
  const nlohmann::json crashed = result_of(server, "command_result", "command_id", "00000000-0000-4000-8000-000000000002");
  EXPECT_EQ(crashed["exit_code"], -1073741819);
  const nlohmann::json late = result_of(server, "command_result", "command_id", "00000000-0000-4000-8000-000000000003");
  EXPECT_EQ(late["exit_code"], -1);
  EXPECT_EQ(late["stderr"], "Execution error: Command timeout");
  std::error_code ec;
  const auto before = fs::file_size(beat_file, ec);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(fs::file_size(beat_file, ec), before) << "the time-out ended the grandchild too";

  const nlohmann::json script = result_of(server, "script_result", "run_id", "00000000-0000-4000-8000-000000000004");
  EXPECT_EQ(script["exit_code"], 7);
  EXPECT_EQ(script["stdout"], "hi there\r\n");

  // The inventory is the agent's own script: System32's PowerShell, whose
  // stub prints nothing, runs it, and the empty inventory is the answer.
  const nlohmann::json users = nlohmann::json::parse(server.texts_of_type("user_inventory_report")[0].data)["payload"];
  EXPECT_EQ(users["users"], nlohmann::json::array());
  EXPECT_EQ(users["domain_join_type"], "none");
  const nlohmann::json powershell = result_of(server, "command_result", "command_id", "00000000-0000-4000-8000-000000000005");
  EXPECT_NE(powershell["stdout"].get<std::string>().find("planted"), std::string::npos) << powershell;
  std::ifstream calls_file(planted / "powershell-calls.txt");
  std::vector<std::string> calls;
  for (std::string line; std::getline(calls_file, line);) calls.push_back(line);
  ASSERT_EQ(calls.size(), 1u) << "only the server's command ran the planted powershell.exe";
  EXPECT_NE(calls[0].find("-Command"), std::string::npos) << calls[0];

  agent->stop(SIGINT);
  fs::remove_all(dir);
  fs::remove_all(planted);
}

// A command that starts work in the background answers when it ends itself,
// with its code and text; the work it started runs on. Ctrl-C of the agent
// leaves a running command to finish.
TEST(WineActions, CommandsEndAsTheyDoAndOutliveTheAgent) {
  const fs::path dir = wine_host_path("C:\\kestrum-actions-test");
  FakeServer server;
  server.set_ack_heartbeats(true);
  auto agent = start_agent(dir, server);
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 60s)) << agent->output_so_far();

  server.send_text(command("00000000-0000-4000-8000-000000000011",
                           "start /b cmd /c \"ping -n 11 127.0.0.1 >NUL& echo bg> C:\\kestrum-actions-test\\m.txt\" "
                           ">NUL 2>NUL <NUL& echo launched& exit 3",
                           4));
  ASSERT_TRUE(server.wait_for_type("command_result", 1, 60s)) << agent->output_so_far();
  const nlohmann::json started = result_of(server, "command_result", "command_id", "00000000-0000-4000-8000-000000000011");
  EXPECT_EQ(started["exit_code"], 3) << started;
  EXPECT_EQ(started["stdout"], "launched\r\n");
  ::testing::Test::RecordProperty("start_b_answer_ms", std::to_string(started["duration_ms"].get<std::uint64_t>()));
  const fs::path m = dir / "m.txt";
  EXPECT_FALSE(fs::exists(m)) << "answered before the background work ended";
  const auto wait_for_file = [](const fs::path& file) {
    for (int i = 0; i < 600 && !fs::exists(file); ++i) std::this_thread::sleep_for(100ms);
    return fs::exists(file);
  };
  EXPECT_TRUE(wait_for_file(m)) << "the background work was ended";

  server.send_text(command("00000000-0000-4000-8000-000000000012",
                           "echo started> C:\\kestrum-actions-test\\started.txt& ping -n 8 127.0.0.1 >nul & "
                           "echo done> C:\\kestrum-actions-test\\after.txt",
                           60));
  ASSERT_TRUE(wait_for_file(dir / "started.txt")) << agent->output_so_far();
  const ProcessResult stopped = agent->stop(SIGINT, 60s);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
  EXPECT_TRUE(wait_for_file(dir / "after.txt")) << "the agent's end ended the command";
  fs::remove_all(dir);
}

std::string run_script(const std::string& id, const std::string& body, const nlohmann::json& args) {
  return nlohmann::json{{"type", "run_script"},
                        {"payload",
                         {{"run_id", id},
                          {"shell", "cmd"},
                          {"body", body},
                          {"timeout_seconds", 60},
                          {"args", args},
                          {"env_vars", nlohmann::json::array()},
                          {"run_as_user", false}}}}
      .dump();
}

// The real cmd reads the line it is given: each argument reaches a batch
// script as it was sent, or the run is refused before anything runs.
TEST(WineActions, CmdScriptArgumentsArriveAsGiven) {
  const fs::path dir = wine_host_path("C:\\kestrum-actions-test");
  const fs::path redirected = wine_host_path("C:\\out.txt");
  fs::remove(redirected);
  FakeServer server;
  server.set_ack_heartbeats(true);
  auto agent = start_agent(dir, server);
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 60s)) << agent->output_so_far();

  // `set NAME` lists the variables as they are, without reading their
  // values as commands.
  const std::string printing =
      "@echo off\r\nset \"kx1=%~1\"\r\nset \"kx2=%~2\"\r\nset \"kx3=%~3\"\r\nset \"kx4=%~4\"\r\n"
      "set \"kx5=%~5\"\r\nset \"kx6=%~6\"\r\nset kx\r\n";
  server.send_text(run_script("00000000-0000-4000-8000-000000000021", printing,
                              {"a b", "x>C:\\out.txt", "^caret", "(p)", "bang!", "a,b;c=d"}));
  const std::string marking = "@echo off\r\necho ran> C:\\kestrum-actions-test\\ran.txt\r\n";
  server.send_text(run_script("00000000-0000-4000-8000-000000000022", marking, {"%PATH%"}));
  server.send_text(run_script("00000000-0000-4000-8000-000000000023", marking, {"ok", "a\"b"}));
  ASSERT_TRUE(server.wait_for_type("script_result", 3, 60s)) << agent->output_so_far();

  const nlohmann::json printed = result_of(server, "script_result", "run_id", "00000000-0000-4000-8000-000000000021");
  EXPECT_EQ(printed["exit_code"], 0) << printed;
  EXPECT_EQ(printed["stdout"],
            "kx1=a b\r\nkx2=x>C:\\out.txt\r\nkx3=^caret\r\nkx4=(p)\r\nkx5=bang!\r\nkx6=a,b;c=d\r\n")
      << printed;
  EXPECT_FALSE(fs::exists(redirected)) << "cmd read an argument as a redirection";

  const nlohmann::json percent = result_of(server, "script_result", "run_id", "00000000-0000-4000-8000-000000000022");
  EXPECT_EQ(percent["exit_code"], -1);
  EXPECT_EQ(percent["stdout"], "");
  EXPECT_EQ(percent["stderr"], "Argument 1 cannot be passed to cmd unchanged: it holds %");
  const nlohmann::json quote = result_of(server, "script_result", "run_id", "00000000-0000-4000-8000-000000000023");
  EXPECT_EQ(quote["exit_code"], -1);
  EXPECT_EQ(quote["stderr"], "Argument 2 cannot be passed to cmd unchanged: it holds \"");
  EXPECT_FALSE(fs::exists(dir / "ran.txt")) << "a refused script ran";

  agent->stop(SIGINT);
  fs::remove(redirected);
  fs::remove_all(dir);
}

// The real cmd runs nothing of a line longer than 8191 characters and says
// all went well: the agent gives it no such line. Below the limit a long
// argument reaches the script whole; above it neither a script nor a
// command runs, and the answer says why.
TEST(WineActions, CmdLinesBeyondCmdsLimitAreRefused) {
  const fs::path dir = wine_host_path("C:\\kestrum-actions-test");
  FakeServer server;
  server.set_ack_heartbeats(true);
  auto agent = start_agent(dir, server);
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 60s)) << agent->output_so_far();

  // The script prints its own path (which the line holds) and its argument.
  const std::string long_arg(7000, 'a');
  server.send_text(run_script("00000000-0000-4000-8000-000000000031", "@echo off\r\necho %~f0\r\necho %~1\r\n", {long_arg}));
  ASSERT_TRUE(server.wait_for_type("script_result", 1, 60s)) << agent->output_so_far();
  const nlohmann::json fits = result_of(server, "script_result", "run_id", "00000000-0000-4000-8000-000000000031");
  EXPECT_EQ(fits["exit_code"], 0) << fits["stderr"];
  const std::string out = fits["stdout"];
  const std::size_t path_end = out.find("\r\n");
  ASSERT_NE(path_end, std::string::npos) << out.substr(0, 200);
  const std::string script_path = out.substr(0, path_end);
  EXPECT_TRUE(out.substr(path_end + 2) == long_arg + "\r\n") << "the argument did not arrive whole";

  const std::string cmd = "\"C:\\windows\\system32\\cmd.exe\"";
  const std::string too_long_arg(8300, 'a');
  const std::string marking = "@echo off\r\necho ran> C:\\kestrum-actions-test\\ran.txt\r\n";
  server.send_text(run_script("00000000-0000-4000-8000-000000000032", marking, {too_long_arg}));
  // A script path of this run is as long as the last one's.
  const std::size_t script_line = (cmd + " /d /v:off /s /c \"\"" + script_path + "\" " + too_long_arg + "\"").size();
  const std::string too_long_command = "echo ran> C:\\kestrum-actions-test\\ran-command.txt& rem " + std::string(8300, 'a');
  server.send_text(command("00000000-0000-4000-8000-000000000033", too_long_command, 60));
  const std::size_t command_line = (cmd + " /C \"" + too_long_command + "\"").size();
  ASSERT_TRUE(server.wait_for_type("script_result", 2, 60s)) << agent->output_so_far();
  ASSERT_TRUE(server.wait_for_type("command_result", 1, 60s)) << agent->output_so_far();

  const auto refusal = [](std::size_t length) {
    return "The command line for cmd would be " + std::to_string(length) + " characters, more than its limit of 8191";
  };
  const nlohmann::json script = result_of(server, "script_result", "run_id", "00000000-0000-4000-8000-000000000032");
  EXPECT_EQ(script["exit_code"], -1);
  EXPECT_EQ(script["stdout"], "");
  EXPECT_EQ(script["stderr"], refusal(script_line));
  const nlohmann::json refused = result_of(server, "command_result", "command_id", "00000000-0000-4000-8000-000000000033");
  EXPECT_EQ(refused["exit_code"], -1);
  EXPECT_EQ(refused["stdout"], "");
  EXPECT_EQ(refused["stderr"], refusal(command_line));
  EXPECT_FALSE(fs::exists(dir / "ran.txt")) << "the refused script ran";
  EXPECT_FALSE(fs::exists(dir / "ran-command.txt")) << "the refused command ran";

  agent->stop(SIGINT);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrum::test
