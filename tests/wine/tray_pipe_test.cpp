// The tray pipe of the Windows build, served by `run` under Wine and talked
// to by a stand-in for the tray program.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/local_pipe.h"
#include "wine.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;

std::string pipe_client() { return (windows_exe().parent_path() / "kestrum-pipe-client.exe").string(); }

// A configuration whose server refuses at once.
const char kConfigPath[] = "C:\\kestrum-tray-test\\agent.toml";

void write_config() {
  const std::filesystem::path host = wine_host_path(kConfigPath);
  std::filesystem::create_directories(host.parent_path());
  std::ofstream(host) << "[server]\nurl = \"ws://127.0.0.1:9/ws\"\napi_key = \"tray-test\"\n";
}

WineOptions agent_options() {
  WineOptions options;
  options.env["NO_COLOR"] = "1";
  return options;
}

// The value after "label: " on the client's output.
std::string reported(const std::string& out, const std::string& label) {
  const std::string key = label + ": ";
  const auto at = out.find(key);
  if (at == std::string::npos) return "<missing>";
  const auto end = out.find('\n', at);
  std::string value = out.substr(at + key.size(), end - at - key.size());
  if (!value.empty() && value.back() == '\r') value.pop_back();
  return value;
}

TEST(WineTrayPipe, RunServesTheTrayOnALockedDownPipe) {
  write_config();
  auto agent = start_in_wine({"-c", kConfigPath, "run"}, agent_options());
  ASSERT_TRUE(agent->wait_for_output("IPC server listening on \\\\.\\pipe\\kestrum-agent", 60s))
      << agent->output_so_far();

  WineOptions client_options;
  client_options.time_limit = 60s;
  const ProcessResult client = run_wine_program({pipe_client(), "talk"}, client_options);
  EXPECT_EQ(client.exit_code, 0) << client.out << client.err;

  // SYSTEM and Administrators full control; the agent's own user (the
  // client runs as the same one) may also create instances; interactive
  // users read and write without that right; nobody else.
  const std::string user = reported(client.out, "user");
  std::string expected_dacl;
  for (wchar_t c : platform::local_pipe_sddl(std::wstring(user.begin(), user.end())))
    expected_dacl.push_back(static_cast<char>(c));
  EXPECT_EQ(reported(client.out, "dacl"), expected_dacl);
  EXPECT_NE(expected_dacl.find("(A;;0x12019f;;;S-1-5-"), std::string::npos) << expected_dacl;

  const std::string status = reported(client.out, "status");
  EXPECT_EQ(status.rfind(R"({"type":"status","payload":{"connected":false,"last_checkin":null,)"
                         R"("server_url":"ws://127.0.0.1:9/ws","agent_version":"0.6.27","device_id":"",)",
                         0),
            0u)
      << status;
  EXPECT_NE(status.find(R"("error":"Not connected to server"}})"), std::string::npos) << status;
  EXPECT_EQ(reported(client.out, "subscribe").rfind(R"({"type":"status","payload":{"connected":false,)", 0), 0u);
  EXPECT_EQ(reported(client.out, "ping"), R"({"type":"pong"})");

  EXPECT_TRUE(agent->wait_for_output("IPC: tray client connected", 10s));
  // Wine turns the interrupt into the console's Ctrl-C.
  const ProcessResult ended = agent->stop(SIGINT, 30s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  const auto received = ended.out.find("INFO Received shutdown signal");
  ASSERT_NE(received, std::string::npos) << ended.out;
  EXPECT_NE(ended.out.find("INFO Kestrum Agent shutting down", received), std::string::npos) << ended.out;
  // The client's leaving ended its conversation quietly.
  EXPECT_EQ(ended.out.find("IPC connection ended"), std::string::npos) << ended.out;
}

// The bytes of every log file the agent keeps in its data folder.
std::uintmax_t log_bytes() {
  std::uintmax_t total = 0;
  const std::filesystem::path dir = wine_host_path("C:\\ProgramData\\Kestrum");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().filename().string().rfind("agent.log", 0) == 0) total += entry.file_size();
  return total;
}

// Runs the client while taking in what the agent writes, so that the agent
// never waits on a full console pipe.
ProcessResult run_client_beside(BackgroundProcess& agent, const std::vector<std::string>& argv) {
  WineOptions options;
  options.time_limit = 300s;
  auto client = std::async(std::launch::async, [&] { return run_wine_program(argv, options); });
  while (client.wait_for(100ms) != std::future_status::ready) agent.output_so_far();
  return client.get();
}

TEST(WineTrayPipe, ClientsThatComeAndGoOrSendGarbageNeitherEndTheServerNorFillTheLog) {
  write_config();
  auto agent = start_in_wine({"-c", kConfigPath, "run"}, agent_options());
  ASSERT_TRUE(agent->wait_for_output("IPC server listening on \\\\.\\pipe\\kestrum-agent", 60s))
      << agent->output_so_far();

  const ProcessResult cycles = run_client_beside(*agent, {pipe_client(), "cycle", "kestrum-agent", "300"});
  EXPECT_EQ(reported(cycles.out, "opened"), "300") << cycles.out << cycles.err;
  const ProcessResult talk = run_client_beside(*agent, {pipe_client(), "talk"});
  EXPECT_EQ(reported(talk.out, "status").rfind(R"({"type":"status","payload":{"connected":false,)", 0), 0u)
      << talk.out << talk.err;

  const std::uintmax_t before = log_bytes();
  const ProcessResult bad = run_client_beside(*agent, {pipe_client(), "bad", "2000"});
  EXPECT_EQ(reported(bad.out, "answered"), "2000") << bad.out << bad.err;
  // Ten bad lines to a connection.
  EXPECT_EQ(reported(bad.out, "connections"), "200");
  EXPECT_EQ(reported(bad.out, "status").rfind(R"({"type":"status","payload":{"connected":false,)", 0), 0u)
      << bad.out;

  // Stopping the agent writes out what its log still holds.
  const ProcessResult ended = agent->stop(SIGINT, 60s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  const std::uintmax_t added = log_bytes() - before;
  std::printf("2000 bad tray lines added %ju bytes of log\n", added);
  EXPECT_LT(added, 1024u * 1024u);
  EXPECT_NE(ended.out.find("IPC: 10 requests could not be read; connection closed"), std::string::npos);
  EXPECT_EQ(ended.out.find("IPC server error"), std::string::npos);
}

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), or -1.
long status_kb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// A thousand connections held at once are more than the agent serves: it
// serves its most, closes the rest at once, and once they have all gone its
// memory is back near where it was.
TEST(WineTrayPipe, AThousandHeldConnectionsLeaveTheMemoryWhereItWas) {
  write_config();
  auto agent = start_in_wine({"-c", kConfigPath, "run"}, agent_options());
  ASSERT_TRUE(agent->wait_for_output("IPC server listening on \\\\.\\pipe\\kestrum-agent", 60s))
      << agent->output_so_far();
  // What a first few clients make once (the pools of the runtime and of
  // Wine) does not count.
  const ProcessResult warm_up = run_client_beside(*agent, {pipe_client(), "hold", "kestrum-agent", "8"});
  ASSERT_EQ(reported(warm_up.out, "held"), "8") << warm_up.out << warm_up.err;
  const ProcessResult first_talk = run_client_beside(*agent, {pipe_client(), "talk"});
  ASSERT_EQ(first_talk.exit_code, 0) << first_talk.out << first_talk.err;

  const int pid = agent->pid();
  const long before_kb = status_kb(pid, "VmRSS");
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  const ProcessResult held = run_client_beside(*agent, {pipe_client(), "hold", "kestrum-agent", "1000"});
  EXPECT_EQ(reported(held.out, "held"), "1000") << held.out << held.err;
  const long peak_kb = status_kb(pid, "VmHWM");

  // The pipe still answers, and the memory comes back once the conversations
  // have ended.
  const ProcessResult talk = run_client_beside(*agent, {pipe_client(), "talk"});
  EXPECT_EQ(reported(talk.out, "status").rfind(R"({"type":"status","payload":{"connected":false,)", 0), 0u)
      << talk.out << talk.err;
  constexpr long kSlackKb = 8 * 1024;
  long after_kb = status_kb(pid, "VmRSS");
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       after_kb > before_kb + kSlackKb && std::chrono::steady_clock::now() < deadline;
       after_kb = status_kb(pid, "VmRSS"))
    agent->wait_for_output("\n<never written>", 200ms);  // a pause that takes in the agent's output
  std::printf("1000 held tray connections: agent RSS %ld kB before, peak %ld kB, %ld kB after they closed\n",
              before_kb, peak_kb, after_kb);
  EXPECT_LE(after_kb, before_kb + kSlackKb);

  const ProcessResult ended = agent->stop(SIGINT, 60s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_NE(ended.out.find("WARN IPC: 256 tray clients are connected, the most served at once; 1 more closed"),
            std::string::npos)
      << ended.out.substr(0, 4000);
  EXPECT_EQ(ended.out.find("IPC server error"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::test
