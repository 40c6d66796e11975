// Telemetry of the Windows build under Wine against the fake server: the
// inventory from WMI, the service manager and the registry, and the checks
// with Windows' own ping.exe and sc.exe.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "platform/timefmt.h"
#include "wine.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char kFolder[] = "C:\\kestrum-telemetry-test";
const char kApp[] = R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\KestrumWineTestApp)";
// A program whose DisplayName is a REG_MULTI_SZ list.
const char kListApp[] = R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\KestrumWineTestList)";

// Writes the agent's TOML config on the host side of the Wine drive and returns the Windows path
// that the agent is given with -c. The folder is created first because the ofstream does not
// create missing folders. The api_key here is a fixed test value.
std::string write_config(const std::string& url) {
  const std::string path = std::string(kFolder) + "\\agent.toml";
  fs::create_directories(wine_host_path(kFolder));
  std::ofstream(wine_host_path(path)) << "[server]\nurl = \"" << url << "\"\napi_key = \"wine-telemetry\"\n";
  return path;
}

// Lower-cases ASCII letters only; the publisher check at 498 compares with this so the case in
// which Wine expands %SystemRoot% does not matter.
std::string lower_case(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// operator[] on the parsed temporary yields null for a frame without "payload", rather than
// throwing.
nlohmann::json payload_of(const ReceivedFrame& f) { return nlohmann::json::parse(f.data)["payload"]; }

// The check results by check id's last digit.
std::map<char, nlohmann::json> results_of(const FakeServer& server) {
  // Every check id in these tests differs only in its last digit, so that digit is the key, e.g.
  // "...000000000003" maps to '3'. A second result for the same id overwrites the first.
  std::map<char, nlohmann::json> out;
  for (const ReceivedFrame& f : server.texts_of_type("check_result")) {
    const nlohmann::json p = payload_of(f);
    out[p["check_id"].get<std::string>().back()] = p;
  }
  return out;
}

class WineTelemetry : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ended the test early, so the registry keys and the folder never leak
  // into the next test. A reg delete of a key that was never added just fails, and its result is
  // ignored.
  ~WineTelemetry() override {
    run_wine_program({"reg", "delete", kApp, "/f"});
    run_wine_program({"reg", "delete", kListApp, "/f"});
    std::error_code ec;
    fs::remove_all(wine_host_path(kFolder), ec);
  }
};

TEST_F(WineTelemetry, InventoryAndChecksFromTheSystemsOwnSources) {
  // The DisplayName carries surrounding spaces on purpose: the inventory is expected at 498 to
  // report it trimmed.
  for (auto [name, value] : {std::pair{"DisplayName", "  Kestrum Wine Test App "}, std::pair{"DisplayVersion", "1.2.3"},
                             std::pair{"Publisher", "Kestrum QA"}})
    ASSERT_EQ(run_wine_program({"reg", "add", kApp, "/v", name, "/d", value, "/f"}).exit_code, 0);
  // Overwrites the plain Publisher written above (/f replaces it) with a REG_EXPAND_SZ value, so
  // the inventory must expand %SystemRoot%.
  ASSERT_EQ(run_wine_program({"reg", "add", kApp, "/v", "Publisher", "/t", "REG_EXPAND_SZ", "/d",
                              "%SystemRoot%\\pub", "/f"}).exit_code, 0);
  // The C++ "\\0" reaches reg.exe as backslash-zero, reg's separator for REG_MULTI_SZ items,
  // giving the two-item list "Kestrum List App" and "second".
  ASSERT_EQ(run_wine_program({"reg", "add", kListApp, "/v", "DisplayName", "/t", "REG_MULTI_SZ", "/d",
                              "Kestrum List App\\0second", "/f"}).exit_code, 0);
  boost::asio::io_context io;
  // Port 0 lets the OS pick a free port. The acceptor opens, binds and listens in its constructor,
  // and it stays alive for the whole test. A port check can therefore connect into the backlog
  // without any accept.
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = listener.local_endpoint().port();

  FakeServer server;
  // Starts the agent's Windows build under Wine, with plain log text so that lines can be matched.
  auto agent = start_in_wine({"-c", write_config(server.ws_url()), "run"}, {.env = {{"NO_COLOR", "1"}}});
  ASSERT_TRUE(server.wait_for_type("inventory_report", 1, 90s)) << agent->output_so_far();
  const nlohmann::json inv = payload_of(server.texts_of_type("inventory_report")[0]);
  EXPECT_EQ(inv["manufacturer"], "The Wine Project") << inv;
  EXPECT_FALSE(inv["cpu_model"].get<std::string>().empty());
  EXPECT_GT(inv["cpu_threads"].get<int>(), 0);
  EXPECT_GT(inv["total_memory_mb"].get<std::uint64_t>(), 0u);
  std::vector<std::string> disks;
  for (const auto& d : inv["disks"]) disks.push_back(d["name"]);
  EXPECT_NE(std::find(disks.begin(), disks.end(), "C:"), disks.end()) << inv["disks"];
  // PlugPlay starts with the prefix. RpcSs starts on demand, so whether it
  // runs depends on what ran in the prefix before: under load it was seen
  // stopped.
  bool plug_and_play_running = false;
  // The |= keeps the flag true once any entry is PlugPlay and Running. The order of the services
  // does not matter.
  for (const auto& s : inv["services"])
    plug_and_play_running |= s["name"] == "PlugPlay" && s["status"] == "Running";
  EXPECT_TRUE(plug_and_play_running) << inv["services"];
  // The REG_EXPAND_SZ publisher comes expanded; the program named by a
  // REG_MULTI_SZ list is left out.
  bool app = false;
  for (const auto& s : inv["installed_software"]) {
    // All three fields must match in one entry. The expanded publisher compares as
    // "c:\windows\pub" whatever its case.
    app |= s["name"] == "Kestrum Wine Test App" && s["version"] == "1.2.3" &&
           lower_case(s["publisher"].get<std::string>()) == "c:\\windows\\pub";
    // Checked for every entry, so any name containing the REG_MULTI_SZ program's name fails the
    // test.
    EXPECT_EQ(s["name"].get<std::string>().find("Kestrum List App"), std::string::npos) << s;
  }
  EXPECT_TRUE(app) << inv["installed_software"];
  EXPECT_EQ(inv["is_virtual_machine"], false);
  EXPECT_TRUE(inv["os_version"].get<std::string>().starts_with("10 (")) << inv["os_version"];

  // Six checks whose ids end in 1 to 6. Checks 5 and 6 have empty hostnames and must fail with a
  // message. Check 6 also leaves out ping_count.
  server.send_text(R"({"type":"checks_payload","payload":{"checks":[
    {"check_id":"00000000-0000-4000-8000-000000000001","check_type":"port","name":"port",
     "port_hostname":"127.0.0.1","port_number":)" + std::to_string(port) + R"(},
    {"check_id":"00000000-0000-4000-8000-000000000002","check_type":"ping","name":"ping",
     "ping_hostname":"127.0.0.1","ping_count":1},
    {"check_id":"00000000-0000-4000-8000-000000000003","check_type":"service","name":"pnp",
     "service_name":"PlugPlay"},
    {"check_id":"00000000-0000-4000-8000-000000000004","check_type":"disk","name":"c","disk_drive":"C:"},
    {"check_id":"00000000-0000-4000-8000-000000000005","check_type":"port","name":"empty port host",
     "port_hostname":"","port_number":)" + std::to_string(port) + R"(},
    {"check_id":"00000000-0000-4000-8000-000000000006","check_type":"ping","name":"empty ping host",
     "ping_hostname":""}]}})");
  // Waits until six check_result frames have arrived, one for each check sent.
  ASSERT_TRUE(server.wait_for_type("check_result", 6, 60s)) << agent->output_so_far();
  std::map<char, nlohmann::json> results = results_of(server);
  EXPECT_EQ(results['1']["status"], "passing") << results['1'];
  EXPECT_EQ(results['2']["status"], "passing") << results['2'];
  EXPECT_EQ(results['3']["more_info"], "Service 'PlugPlay' is RUNNING") << results['3'];
  EXPECT_EQ(results['4']["status"], "passing") << results['4'];
  EXPECT_EQ(results['5']["status"], "failing") << results['5'];
  EXPECT_EQ(results['5']["more_info"], "No port hostname configured") << results['5'];
  EXPECT_EQ(results['6']["status"], "failing") << results['6'];
  EXPECT_EQ(results['6']["more_info"], "No ping hostname configured") << results['6'];
  // Unlike the shutdown suite, this test ignores the exit result; it only ends the agent.
  agent->stop(SIGINT, 30s);
}

// sc.exe says "does not exist" by its exit code 1060, which Wine's own never
// gives: a stand-in in the test build's system-tools folder.
TEST_F(WineTelemetry, ServiceCheckOfAMissingService) {
  const fs::path folder = wine_host_path(kFolder);
  fs::create_directories(folder);
  // The agent and the child helper are copied side by side into kFolder, with the helper taking
  // the name sc.exe.
  fs::copy_file(windows_exe(), folder / "kestrum-agent.exe", fs::copy_options::overwrite_existing);
  fs::copy_file(windows_exe().parent_path() / "kestrum-child-helper.exe", folder / "sc.exe",
                fs::copy_options::overwrite_existing);
  FakeServer server;
  WineOptions options;
  // KESTRUM_CHILD_STEPS holds the "OpenService FAILED 1060" line and the exit code 1060.
  // KESTRUM_TEST_SYSTEM_TOOLS names kFolder, the folder where that sc.exe lies.
  options.env = {{"NO_COLOR", "1"},
                 {"KESTRUM_CHILD_STEPS", "out [SC]\\x20OpenService\\x20FAILED\\x201060:\\n exit 1060"},
                 {"KESTRUM_TEST_SYSTEM_TOOLS", kFolder}};
  // Runs the copied agent by its explicit path rather than through start_in_wine.
  auto agent = start_wine_program({(folder / "kestrum-agent.exe").string(), "-c", write_config(server.ws_url()), "run"},
                                  options);
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 90s)) << agent->output_so_far();
  // Both checks name the same missing service. Only service_pass_if_not_exist differs, so passing
  // versus failing comes down to that flag alone.
  server.send_text(R"({"type":"checks_payload","payload":{"checks":[
    {"check_id":"00000000-0000-4000-8000-000000000001","check_type":"service","name":"a",
     "service_name":"Missing","service_pass_if_not_exist":true},
    {"check_id":"00000000-0000-4000-8000-000000000002","check_type":"service","name":"b","service_name":"Missing"}]}})");
  ASSERT_TRUE(server.wait_for_type("check_result", 2, 60s)) << agent->output_so_far();
  std::map<char, nlohmann::json> results = results_of(server);
  EXPECT_EQ(results['1']["status"], "passing");
  EXPECT_EQ(results['1']["more_info"], "Service 'Missing' not found (pass_if_not_exist=true)");
  EXPECT_EQ(results['2']["status"], "failing");
  EXPECT_EQ(results['2']["more_info"], "Service 'Missing' not found");
  agent->stop(SIGINT, 30s);
}

// Wine's own sc.exe heads its answer with the service's name, here shaped
// like a running state; the service has never run.
TEST_F(WineTelemetry, ServiceCheckReadsTheStateLineNotTheName) {
  // Records whether the create succeeded so that the ASSERT below can stop the test. The
  // destructor deletes the service on every exit, even after a failed create or a later failed
  // assertion.
  struct Registration {
    Registration() {
      created = run_wine_program({"sc", "create", "4 running", "binPath=", "C:\\windows\\system32\\notepad.exe"})
                    .exit_code == 0;
    }
    ~Registration() { run_wine_program({"sc", "delete", "4 running"}); }
    bool created = false;
  } registration;
  ASSERT_TRUE(registration.created);
  // Confirms the premise: Wine's sc prints a SERVICE_NAME line whose name begins with "4 running",
  // text that also appears in a STATE line.
  const ProcessResult query = run_wine_program({"sc", "query", "4 running"});
  ASSERT_NE(query.out.find("SERVICE_NAME: 4 running"), std::string::npos) << query.out;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = listener.local_endpoint().port();

  FakeServer server;
  auto agent = start_in_wine({"-c", write_config(server.ws_url()), "run"}, {.env = {{"NO_COLOR", "1"}}});
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 90s)) << agent->output_so_far();
  server.send_text(R"({"type":"checks_payload","payload":{"checks":[
    {"check_id":"00000000-0000-4000-8000-000000000001","check_type":"service","name":"a","service_name":"4 running"},
    {"check_id":"00000000-0000-4000-8000-000000000002","check_type":"port","name":"nul host",
     "port_hostname":"\u0000","port_number":)" + std::to_string(port) + R"(}]}})");
  ASSERT_TRUE(server.wait_for_type("check_result", 2, 60s)) << agent->output_so_far();
  std::map<char, nlohmann::json> results = results_of(server);
  EXPECT_EQ(results['1']["status"], "failing") << results['1'];
  // On failure, the raw sc output is streamed so that the line the agent misread can be seen.
  EXPECT_EQ(results['1']["more_info"], "Service '4 running' is STOPPED") << query.out;
  EXPECT_EQ(results['2']["status"], "failing") << results['2'];
  EXPECT_EQ(results['2']["more_info"], "No port hostname configured") << results['2'];
  agent->stop(SIGINT, 30s);
}

// The log upload of the Windows build: agent.log replaced by a longer file
// after an upload is sent whole on the next request, while the daily file
// that the agent's logger appends to goes on from where it was read: no
// line is sent twice.
TEST_F(WineTelemetry, LogUploadOfAReplacedAgentLogAndAnAppendedDailyFile) {
  // The agent's data folder. The Remove guard deletes agent.log and the upload state when the test
  // ends, however it ends.
  const fs::path data = wine_host_path("C:\\ProgramData\\Kestrum");
  fs::create_directories(data);
  struct Remove {
    fs::path data;
    ~Remove() {
      std::error_code ec;
      fs::remove(data / "agent.log", ec);
      fs::remove(data / "log_upload_state.json", ec);
    }
  } remove{data};
  // With no saved state left over, the first upload must start from the beginning of agent.log.
  fs::remove(data / "log_upload_state.json");
  const auto now = std::chrono::system_clock::now();
  const auto lines = [&](std::string_view stem, int count, std::chrono::system_clock::time_point first) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
      out.push_back(fmt::format("{}  INFO kestrum_agent: {} line {} of {}", utc_timestamp_micros(first + i * 1s),
                                stem, i, count));
    return out;
  };
  // Opened in binary mode, so every line ends in a bare '\n'.
  const auto write_lines = [](const fs::path& path, const std::vector<std::string>& text) {
    std::ofstream out(path, std::ios::binary);
    for (const std::string& line : text) out << line << '\n';
  };
  // Each line sent, with how often.
  const auto sent = [](const std::vector<ReceivedFrame>& frames) {
    std::map<std::string, int> out;
    for (const ReceivedFrame& f : frames) {
      if (f.kind != FrameKind::Text || FakeServer::type_of(f.data) != "log_upload") continue;
      const nlohmann::json upload = payload_of(f);
      for (const nlohmann::json& line : upload["lines"]) ++out[line["raw_line"].get<std::string>()];
    }
    return out;
  };
  // True once every expected line has been sent at least once. Duplicates are judged separately at
  // 655.
  const auto all_sent = [&](const std::vector<ReceivedFrame>& frames, const std::vector<std::string>& expected) {
    const std::map<std::string, int> counts = sent(frames);
    return std::ranges::all_of(expected, [&](const std::string& line) { return counts.contains(line); });
  };
  const std::vector<std::string> first = lines("first", 6, now - 30min);
  write_lines(data / "agent.log", first);

  FakeServer server;
  server.set_ack_heartbeats(true);
  auto agent = start_in_wine({"-c", write_config(server.ws_url()), "run"}, {.env = {{"NO_COLOR", "1"}}});
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 90s)) << agent->output_so_far();
  server.send_text(R"({"type":"request_log_upload","payload":null})");
  ASSERT_TRUE(server.wait_until([&](const auto& frames) { return all_sent(frames, first); }, 60s))
      << agent->output_so_far();
  // The number of uploads so far. 654 requires that the second request produced at least one more.
  const std::size_t first_uploads = server.texts_of_type("log_upload").size();

  // Twelve lines are longer than the six read before. A reader that went on from its old offset
  // would skip the start of the replacement, so all_sent at 652 would never hold.
  const std::vector<std::string> replacement = lines("replacement", 12, now - 20min);
  write_lines(data / "agent.log.new", replacement);
  // The rename replaces agent.log with a new file rather than appending to the one already read.
  fs::rename(data / "agent.log.new", data / "agent.log");
  server.send_text(R"({"type":"request_log_upload","payload":null})");
  ASSERT_TRUE(server.wait_until([&](const auto& frames) { return all_sent(frames, replacement); }, 60s))
      << agent->output_so_far();
  EXPECT_GT(server.texts_of_type("log_upload").size(), first_uploads);
  // Covers every uploaded line, including those from the daily file the agent's logger appends to.
  // Any line sent twice across both requests fails here.
  for (const auto& [line, count] : sent(server.frames())) EXPECT_EQ(count, 1) << line;
  agent->stop(SIGINT, 30s);
}

}  // namespace
}  // namespace kestrum::test
