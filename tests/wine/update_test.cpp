// The agent service updating itself, for real under Wine's service manager.
// The installed loopback build is sent an update to
// kestrum-agent-loopback-next.exe (the same agent under version 0.6.28),
// which the fake server serves over https: it downloads and checks it,
// leaves its rollback net, swaps it in and ends; the service comes back
// through the watchdog or, with no watchdog, through the detached cmd; the
// new version reports the update in its auth and the server's confirmation
// takes the net away again. The watchdog runs on from the old executable, so
// a second update finds that file locked and moves it to a tombstone. Wine's
// schtasks can neither keep a trigger nor run a task, so a recording
// stand-in takes its place through the test build's system-tools folder. A failed update leaves the running version and the installed
// file as they were.
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "services_harness.h"
#include "test_ca.h"
#include "wine.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char kNextVersion[] = "0.6.28";
const char kDownloadPath[] = "/downloads/kestrum-agent.exe";

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

std::string in_install_dir(const std::string& name) { return std::string(kInstallDir) + "\\" + name; }
// Where the test build takes its system tools from when a stand-in is there.
constexpr char kToolsDir[] = R"(C:\kestrum-test-tools)";
std::string in_tools_dir(const std::string& name) { return std::string(kToolsDir) + "\\" + name; }
std::string in_data_dir(const std::string& name) { return std::string(kDataDir) + "\\" + name; }

bool exists(const std::string& windows_path) { return std::filesystem::exists(wine_host_path(windows_path)); }

// The staged downloads, which lie in the protected data folder.
std::set<std::string> staged_files() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(wine_host_path(kDataDir), ec))
    if (entry.path().filename().string().rfind("kestrum-update-", 0) == 0) names.insert(entry.path().filename().string());
  return names;
}

std::string update_frame(const std::string& id, const std::string& url, const std::string& checksum,
                         const std::string& target = kNextVersion) {
  return json{{"type", "update"},
              {"payload",
               {{"update_id", id},
                {"target_version", target},
                {"download_url", url},
                {"checksum_sha256", checksum},
                {"force", false}}}}
      .dump();
}

std::vector<json> payloads_of(const FakeServer& server, const std::string& type) {
  std::vector<json> out;
  for (const ReceivedFrame& f : server.texts_of_type(type)) out.push_back(json::parse(f.data)["payload"]);
  return out;
}

std::vector<json> update_results(const std::vector<ReceivedFrame>& frames, const std::string& id) {
  std::vector<json> out;
  for (const ReceivedFrame& f : frames) {
    if (f.kind != FrameKind::Text || FakeServer::type_of(f.data) != "update_result") continue;
    json payload = json::parse(f.data)["payload"];
    if (payload["update_id"] == id) out.push_back(std::move(payload));
  }
  return out;
}

// The services' settings: the download host (localhost) on the allow-list;
// a quick reconnect; the watchdog taking commands one second after its start
// (its monitor takes none before its first poll); its wait for the agent
// service to stop short, since Wine shows a service whose process has ended
// as running for ever.
std::map<std::string, std::string> machine_env(const FakeServer& server) {
  return {{"KESTRUM_TEST_SERVER_HOST", "localhost:" + std::to_string(server.port())},
          {"KESTRUM_TEST_TIMINGS", "watchdog_poll_interval=1000,service_reconnect_pause=1000,watchdog_stop_wait=2000"},
          {"KESTRUM_TEST_SYSTEM_TOOLS", kToolsDir}};
}

std::vector<std::string> installed_paths() {
  return {kInstallDir,
          kToolsDir,
          in_data_dir("agent.toml"),
          in_data_dir("agent-id.txt"),
          in_data_dir("log_upload_state.json"),
          in_data_dir("pending-update.json"),
          in_data_dir("kestrum-agent.backup"),
          in_data_dir("kestrum-rollback.ps1"),
          in_data_dir("kestrum-rollback.xml")};
}

// Installed from the loopback build and in session with the server; the
// recording schtasks in the system-tools folder.
void install_agent(FakeServer& server, const LogWatch& log) {
  WineOptions options;
  options.env["KESTRUM_LOG"] = "off";
  const ProcessResult install = run_in_wine({"install", "--server-url", server.ws_url(), "--api-key", "upd-key"}, options);
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  ASSERT_TRUE(server.wait_for_type("auth", 1, 60s)) << log.text();
  std::filesystem::create_directories(wine_host_path(kToolsDir));
  std::filesystem::copy_file(windows_exe().parent_path() / "kestrum-stand-in.exe",
                             wine_host_path(in_tools_dir("schtasks.exe")));
}

std::string schtasks_calls() { return read_text(wine_host_path(in_tools_dir("schtasks-calls.txt"))); }

struct RestartPath {
  const char* name;
  bool watchdog;
  const char* line;  // the old version's last word on the restart
  // The delayed clean-up removes the old executable unless the watchdog
  // service, started from the installed file before the swap, still runs
  // from it.
  bool old_removed;
};

void PrintTo(const RestartPath& path, std::ostream* out) { *out << path.name; }

class WineSelfUpdate : public ::testing::TestWithParam<RestartPath> {};

TEST_P(WineSelfUpdate, SwapsRestartsReportsAndCleansUpWhenConfirmed) {
  const RestartPath& path = GetParam();
  ASSERT_EQ(trust_in_wine(shared_test_ca()).exit_code, 0);
  FakeServer server({.tls = true});
  const std::string next = read_text(windows_exe().parent_path() / "kestrum-agent-loopback-next.exe");
  ASSERT_FALSE(next.empty());
  server.on_http("GET", kDownloadPath, [&next](const HttpRequest&) {
    return HttpResponse{.status = 200, .body = next, .content_type = "application/octet-stream"};
  });
  // Confirms whatever update an auth reports.
  server.on_auth([&server](const std::string& frame) {
    const json payload = json::parse(frame)["payload"];
    json ack = json::parse(auth_ack_frame(true, server.agent_id()));
    if (payload.contains("pending_update_id")) ack["payload"]["update_confirmed"] = payload["pending_update_id"];
    return std::vector<std::string>{ack.dump()};
  });
  InstalledServicesGuard guard(machine_env(server), installed_paths());
  LogWatch log;
  ASSERT_NO_FATAL_FAILURE(install_agent(server, log));
  const std::set<std::string> staged_before = staged_files();
  EXPECT_EQ(payloads_of(server, "auth")[0]["agent_version"], "0.6.27");

  if (!path.watchdog) {
    run_wine_program({"sc", "stop", "KestrumWatchdog"});
    wait_for_state("KestrumWatchdog", 1, 10s);
    ASSERT_EQ(run_wine_program({"sc", "delete", "KestrumWatchdog"}).exit_code, 0);
    ASSERT_TRUE(wait_until([] { return !sc_query("KestrumWatchdog").present; }, 10s));
  }

  const std::string id = "5a0c1d2e-3f40-4a51-8b62-7c83d94ea5f6";
  ASSERT_TRUE(server.send_text(update_frame(id, server.http_base() + kDownloadPath, sha256_hex(next))));

  // The new version's session reports where it comes from.
  ASSERT_TRUE(server.wait_for_type("auth", 2, 90s)) << log.text();
  const json auth = payloads_of(server, "auth")[1];
  EXPECT_EQ(auth["agent_version"], kNextVersion);
  EXPECT_EQ(auth["previous_version"], "0.6.27");
  EXPECT_EQ(auth["pending_update_id"], id);
  ASSERT_TRUE(log.wait_for("Backup file cleaned up\n", 30s)) << log.text();

  const std::vector<json> results = update_results(server.frames(), id);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "starting");
  EXPECT_EQ(server.http_requests().size(), 1u);
  EXPECT_TRUE(log.contains("Checksum verified\n")) << log.text();
  EXPECT_TRUE(log.contains(path.line)) << log.text();
  EXPECT_TRUE(log.contains("Found pending update info: 0.6.27 -> 0.6.28 (id: " + id + ")\n")) << log.text();
  EXPECT_TRUE(log.contains("Server confirmed update success \u2014 cleaning up rollback artifacts\n")) << log.text();

  // The task was registered before the swap and deleted after the confirmation.
  const std::string program = "\"" + in_tools_dir("schtasks.exe") + "\" ";
  const std::string create_and_delete = program + "/Create /TN Kestrum-Rollback /XML " +
                                        in_data_dir("kestrum-rollback.xml") + " /F\n" + program +
                                        "/Delete /TN Kestrum-Rollback /F\n";
  EXPECT_EQ(schtasks_calls(), create_and_delete);

  // The new build installed and running, the net gone; the old executable
  // goes with the delayed clean-up half a minute after the swap, unless the
  // watchdog still runs from it.
  EXPECT_TRUE(read_text(wine_host_path(kInstalledBinary)) == next);
  EXPECT_FALSE(exists(in_data_dir("kestrum-agent.backup")));
  EXPECT_FALSE(exists(in_data_dir("kestrum-rollback.ps1")));
  EXPECT_FALSE(exists(in_data_dir("kestrum-rollback.xml")));
  EXPECT_EQ(read_text(wine_host_path(in_data_dir("pending-update.json"))),
            "{\"update_id\":\"" + id + "\",\"old_version\":\"0.6.27\",\"target_version\":\"0.6.28\"}");
  EXPECT_EQ(sc_query("KestrumAgent").state, 4);
  const std::string values = run_wine_program({"reg", "query", R"(HKLM\SOFTWARE\Kestrum)"}).out;
  EXPECT_NE(values.find("Version    REG_SZ    0.6.28\r\n"), std::string::npos) << values;
  EXPECT_EQ(staged_files(), staged_before);
  if (path.old_removed) EXPECT_TRUE(wait_until([] { return !exists(in_install_dir("kestrum-agent.old")); }, 60s));
  if (!path.watchdog) return;

  // Updated again while the watchdog still runs from the first update's old
  // executable (here back to the first build): the locked file cannot be
  // deleted, so it is moved aside to a tombstone and the swap goes on.
  EXPECT_EQ(sc_query("KestrumWatchdog").state, 4);
  const std::string first = read_text(windows_exe());
  server.on_http("GET", "/downloads/first.exe", [&first](const HttpRequest&) {
    return HttpResponse{.status = 200, .body = first, .content_type = "application/octet-stream"};
  });
  const std::string again = "6b1d2e3f-4051-4b62-9c73-8d94ea05b6c7";
  ASSERT_TRUE(
      server.send_text(update_frame(again, server.http_base() + "/downloads/first.exe", sha256_hex(first), "0.6.27")));
  ASSERT_TRUE(server.wait_for_type("auth", 3, 90s)) << log.text();
  const json third = payloads_of(server, "auth")[2];
  EXPECT_EQ(third["agent_version"], "0.6.27");
  EXPECT_EQ(third["previous_version"], kNextVersion);
  EXPECT_EQ(third["pending_update_id"], again);
  ASSERT_TRUE(wait_until([&] { return log.count("Backup file cleaned up\n") == 2; }, 30s)) << log.text();
  EXPECT_TRUE(read_text(wine_host_path(kInstalledBinary)) == first);
  std::vector<std::string> tombstones;
  for (const auto& entry : std::filesystem::directory_iterator(wine_host_path(kInstallDir)))
    if (std::regex_match(entry.path().filename().string(), std::regex(R"(kestrum-agent\.old\.\d{8}T\d{6})")))
      tombstones.push_back(entry.path().filename().string());
  EXPECT_EQ(tombstones.size(), 1u);
  EXPECT_EQ(schtasks_calls(), create_and_delete + create_and_delete);
}

INSTANTIATE_TEST_SUITE_P(
    RestartPaths, WineSelfUpdate,
    ::testing::Values(RestartPath{"ThroughTheWatchdog", true, "Service restart delegated to watchdog via IPC\n", false},
                      RestartPath{"ThroughTheDetachedCmd", false, "Restart helper spawned via fallback detached cmd\n",
                                  true}),
    [](const ::testing::TestParamInfo<RestartPath>& info) { return std::string(info.param.name); });

TEST(WineSelfUpdateFailure, EachFailureIsReportedOnceAndLeavesTheRunningVersionInstalled) {
  ASSERT_EQ(trust_in_wine(shared_test_ca()).exit_code, 0);
  FakeServer server({.tls = true});
  const std::string next = read_text(windows_exe().parent_path() / "kestrum-agent-loopback-next.exe");
  server.on_http("GET", kDownloadPath, [&next](const HttpRequest&) {
    return HttpResponse{.status = 200, .body = next, .content_type = "application/octet-stream"};
  });
  InstalledServicesGuard guard(machine_env(server), installed_paths());
  LogWatch log;
  ASSERT_NO_FATAL_FAILURE(install_agent(server, log));
  const std::string installed = read_text(wine_host_path(kInstalledBinary));
  const std::set<std::string> staged_before = staged_files();
  const std::string port = std::to_string(server.port());

  struct Case {
    const char* name;
    std::string url;
    std::string checksum;
    const char* error;
    std::size_t requests;  // reaching the server
  };
  const Case cases[] = {
      {"wrong checksum", server.http_base() + kDownloadPath, sha256_hex(installed), "Checksum verification failed", 1},
      {"404", server.http_base() + "/downloads/missing.exe", sha256_hex(next), "Failed to download binary", 1},
      {"host off the allow-list", "https://127.0.0.1:" + port + kDownloadPath, sha256_hex(next),
       "Failed to download binary", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "0b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e" + std::to_string(n++);
    const std::size_t requests_before = server.http_requests().size();
    ASSERT_TRUE(server.send_text(update_frame(id, c.url, c.checksum)));
    ASSERT_TRUE(server.wait_until(
        [&](const std::vector<ReceivedFrame>& frames) { return update_results(frames, id).size() >= 2; }, 60s))
        << log.text();
    const std::vector<json> results = update_results(server.frames(), id);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["status"], "starting");
    EXPECT_EQ(results[1]["status"], "failed");
    EXPECT_EQ(results[1]["error"], c.error);
    EXPECT_EQ(results[1]["old_version"], "0.6.27");
    EXPECT_TRUE(results[1].value("new_version", json()).is_null());
    EXPECT_EQ(server.http_requests().size() - requests_before, c.requests);
    EXPECT_TRUE(log.wait_for(std::string("Update failed: ") + c.error + "\n", 10s)) << log.text();
  }

  // Still the first session of the installed version, and nothing of an
  // update left behind.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(payloads_of(server, "auth").size(), 1u);
  EXPECT_EQ(sc_query("KestrumAgent").state, 4);
  EXPECT_TRUE(read_text(wine_host_path(kInstalledBinary)) == installed);
  EXPECT_FALSE(exists(in_install_dir("kestrum-agent.old")));
  EXPECT_FALSE(exists(in_tools_dir("schtasks-calls.txt")));
  EXPECT_FALSE(exists(in_data_dir("kestrum-agent.backup")));
  EXPECT_FALSE(exists(in_data_dir("pending-update.json")));
  EXPECT_EQ(staged_files(), staged_before);
}

// A reconnect while update B downloads reports the earlier update A again;
// the server's confirmation of A arrives once B has made its backup, script
// and task. B's safety net must stay until B itself is confirmed, and B
// completes.
TEST(WineSelfUpdateRace, AConfirmationDuringAnUpdateLeavesThatUpdatesNet) {
  ASSERT_EQ(trust_in_wine(shared_test_ca()).exit_code, 0);
  FakeServer server({.tls = true});
  const std::string next = read_text(windows_exe().parent_path() / "kestrum-agent-loopback-next.exe");
  server.on_http("GET", kDownloadPath, [&next](const HttpRequest&) {
    return HttpResponse{.status = 200, .body = next, .content_type = "application/octet-stream"};
  });
  const std::string a = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  const std::string b = "2b3c4d5e-6f70-4b8c-9d0e-1f2a3b4c5d6e";
  // The first session is confirmed A at once; the second is answered by
  // hand below; every later one is confirmed what it reports.
  std::atomic<int> auths{0};
  server.on_auth([&](const std::string& frame) {
    const json payload = json::parse(frame)["payload"];
    json ack = json::parse(auth_ack_frame(true, server.agent_id()));
    const int n = ++auths;
    if (n == 2) return std::vector<std::string>{};
    if (payload.contains("pending_update_id")) ack["payload"]["update_confirmed"] = payload["pending_update_id"];
    return std::vector<std::string>{ack.dump()};
  });
  std::map<std::string, std::string> env = machine_env(server);
  env["KESTRUM_TEST_TIMINGS"] += ",auth_timeout=120000";
  InstalledServicesGuard guard(env, installed_paths());
  // Update A happened before: its pending file is what a session reports.
  std::filesystem::create_directories(wine_host_path(kDataDir));
  write_text(wine_host_path(in_data_dir("pending-update.json")),
             "{\"update_id\":\"" + a + "\",\"old_version\":\"0.6.26\",\"target_version\":\"0.6.27\"}");
  LogWatch log;
  ASSERT_NO_FATAL_FAILURE(install_agent(server, log));
  ASSERT_TRUE(log.wait_for("Backup file cleaned up\n", 30s)) << log.text();

  // B is held in the registration of its rollback task; the session is cut
  // while B downloads, and its auth, which reports A, is answered only once
  // B's backup and script exist.
  const std::filesystem::path hold = wine_host_path(in_tools_dir("schtasks-hold.txt"));
  write_text(hold, "hold");
  ASSERT_TRUE(server.send_text(update_frame(b, server.http_base() + kDownloadPath, sha256_hex(next))));
  ASSERT_TRUE(log.wait_for("Starting update: 0.6.27 -> 0.6.28", 30s)) << log.text();
  ASSERT_TRUE(server.drop());
  ASSERT_TRUE(server.wait_for_type("auth", 2, 60s)) << log.text();
  EXPECT_EQ(payloads_of(server, "auth")[1]["pending_update_id"], a);
  ASSERT_TRUE(wait_until([] { return schtasks_calls().find("/Create") != std::string::npos; }, 90s)) << log.text();
  json ack = json::parse(auth_ack_frame(true, server.agent_id()));
  ack["payload"]["update_confirmed"] = a;
  ASSERT_TRUE(server.send_text(ack.dump()));
  ASSERT_TRUE(log.wait_for("Rollback clean-up skipped: an update is in progress; the next confirmation does it\n", 30s))
      << log.text();
  EXPECT_TRUE(exists(in_data_dir("kestrum-agent.backup")));
  EXPECT_TRUE(exists(in_data_dir("kestrum-rollback.ps1")));
  EXPECT_EQ(schtasks_calls().find("/Delete"), std::string::npos) << "the task stays";
  EXPECT_EQ(log.count("Backup file cleaned up\n"), 1u);

  // Let go, B swaps, restarts and is confirmed: only now its net goes.
  std::filesystem::remove(hold);
  ASSERT_TRUE(server.wait_until(
      [](const std::vector<ReceivedFrame>& frames) {
        for (const ReceivedFrame& f : frames)
          if (FakeServer::type_of(f.data) == "auth" &&
              json::parse(f.data)["payload"].value("agent_version", "") == kNextVersion)
            return true;
        return false;
      },
      90s))
      << log.text();
  ASSERT_TRUE(wait_until([&] { return log.count("Backup file cleaned up\n") == 2; }, 30s)) << log.text();
  EXPECT_TRUE(read_text(wine_host_path(kInstalledBinary)) == next);
  EXPECT_FALSE(exists(in_data_dir("kestrum-agent.backup")));
  EXPECT_FALSE(exists(in_data_dir("kestrum-rollback.ps1")));
  EXPECT_NE(schtasks_calls().find("/Delete"), std::string::npos);
}

// A service stop in the middle of a download leaves no staged file, and
// neither does the next start.
TEST(WineSelfUpdateStop, AStopDuringADownloadLeavesNoStagedFile) {
  ASSERT_EQ(trust_in_wine(shared_test_ca()).exit_code, 0);
  FakeServer server({.tls = true});
  // Large enough that the download is still running when the test sees its
  // staged file, within the download limit.
  const std::string big(200u * 1024 * 1024, 'k');
  server.on_http("GET", kDownloadPath, [&big](const HttpRequest&) {
    return HttpResponse{.status = 200, .body = big, .content_type = "application/octet-stream"};
  });
  InstalledServicesGuard guard(machine_env(server), installed_paths());
  LogWatch log;
  ASSERT_NO_FATAL_FAILURE(install_agent(server, log));
  // Left by an earlier test in this prefix, younger than the stale bound.
  const std::set<std::string> staged_before = staged_files();
  // The watchdog would restart the stopped service meanwhile.
  run_wine_program({"sc", "stop", "KestrumWatchdog"});
  wait_for_state("KestrumWatchdog", 1, 10s);

  ASSERT_TRUE(server.send_text(update_frame("3c4d5e6f-7081-4c9d-8e0f-2a3b4c5d6e7f",
                                            server.http_base() + kDownloadPath, sha256_hex(big))));
  ASSERT_TRUE(wait_until([&] { return staged_files() != staged_before; }, 60s)) << log.text();
  ASSERT_EQ(run_wine_program({"sc", "stop", "KestrumAgent"}).exit_code, 0);
  EXPECT_EQ(wait_for_state("KestrumAgent", 1, 30s).state, 1);
  EXPECT_EQ(staged_files(), staged_before) << "removed before the stopped report\n" << log.text();
  ASSERT_EQ(run_wine_program({"sc", "start", "KestrumAgent"}).exit_code, 0);
  ASSERT_TRUE(server.wait_for_type("auth", 2, 60s)) << log.text();
  EXPECT_EQ(staged_files(), staged_before) << log.text();
  EXPECT_TRUE(read_text(wine_host_path(kInstalledBinary)) == read_text(windows_exe()));
}

}  // namespace
}  // namespace kestrum::test
