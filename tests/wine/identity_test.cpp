// Registry identity for real under Wine: an installer's SiteId, enrollment
// against a loopback fake server over verified TLS, the stored AgentKey, and
// the session that follows. Runs kestrum-agent-loopback.exe, the agent build
// whose built-in server host comes from KESTRUM_TEST_SERVER_HOST.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>

#include "fake_server.h"
#include "test_ca.h"
#include "wine.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = R"(HKLM\SOFTWARE\Kestrum)";

std::filesystem::path loopback_exe() { return windows_exe().parent_path() / "kestrum-agent-loopback.exe"; }

// The test CA as a trusted root of the prefix's machine store.
void trust_test_ca() {
  const ProcessResult r = trust_in_wine(shared_test_ca());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

std::unique_ptr<BackgroundProcess> start_agent(const FakeServer& server) {
  ProcessOptions p;
  p.env = {{"WINEPREFIX", wine_prefix().string()},
           {"WINEDEBUG", "-all"},
           {"WINEDLLOVERRIDES", "mscoree,mshtml="},
           {"KESTRUM_TEST_SERVER_HOST", "localhost:" + std::to_string(server.port())},
           {"NO_COLOR", "1"}};
  return std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"wine", loopback_exe().string(), "-c", R"(C:\no-such-dir\agent.toml)", "run"}, p);
}

// The value's line of `reg query`, or "" when it is not there.
std::string query_value(const std::string& name) {
  const ProcessResult r = run_wine_program({"reg", "query", kKey, "/v", name});
  if (r.exit_code != 0) return "";
  const auto at = r.out.find(name);
  return at == std::string::npos ? "" : r.out.substr(at, r.out.find('\n', at) - at);
}

// Other tests' agents must find no registry identity: the key goes, however
// the test ends.
struct RemovedAtEnd {
  RemovedAtEnd() { run_wine_program({"reg", "delete", kKey, "/f"}); }
  ~RemovedAtEnd() { run_wine_program({"reg", "delete", kKey, "/f"}); }
};

TEST(WineIdentity, EnrollsOnceThenUsesTheStoredKey) {
  if (!std::filesystem::exists(loopback_exe())) GTEST_SKIP() << "no " << loopback_exe();
  trust_test_ca();
  RemovedAtEnd clean;
  const ProcessResult added = run_wine_program({"reg", "add", kKey, "/v", "SiteId", "/t", "REG_SZ", "/d", "wine-site", "/f"});
  ASSERT_EQ(added.exit_code, 0) << added.err;

  FakeServer server({.tls = true});
  std::atomic<int> enrollments{0};
  server.on_http("POST", "/api/enroll", [&](const HttpRequest&) {
    ++enrollments;
    return HttpResponse{200, R"({"agent_key":"wine-key-1"})"};
  });
  auto auth_with_key = [](const std::vector<ReceivedFrame>& frames, int count) {
    int n = 0;
    for (const ReceivedFrame& f : frames)
      if (FakeServer::type_of(f.data) == "auth" && f.data.find(R"("api_key":"wine-key-1")") != std::string::npos) ++n;
    return n >= count;
  };

  // First start: enrolls, stores the key, connects with it.
  {
    auto agent = start_agent(server);
    const bool authenticated =
        server.wait_until([&](const std::vector<ReceivedFrame>& f) { return auth_with_key(f, 1); }, 90s);
    const ProcessResult r = agent->stop(SIGINT, 30s);
    ASSERT_TRUE(authenticated) << r.out << r.err;
    EXPECT_NE(r.out.find("No agent key in registry \u2014 enrolling with server..."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Enrollment complete \u2014 agent key persisted to registry"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("wine-key-1"), std::string::npos) << "the key is never logged";
    // The installer's key existed: its access list was narrowed before the write.
    EXPECT_EQ(r.out.find("Failed to restrict access"), std::string::npos) << r.out;
  }
  EXPECT_EQ(enrollments, 1);
  const auto requests = server.http_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].body.rfind(R"({"site_id":"wine-site","hostname":")", 0), 0u) << requests[0].body;
  EXPECT_NE(requests[0].body.find(R"(,"os_version":"10 ()"), std::string::npos) << requests[0].body;
  const std::string stored = query_value("AgentKey");
  EXPECT_NE(stored.find("REG_SZ"), std::string::npos) << stored;
  EXPECT_NE(stored.find("wine-key-1"), std::string::npos) << stored;

  // Second start: the key is found; no enrollment.
  {
    auto agent = start_agent(server);
    const bool authenticated =
        server.wait_until([&](const std::vector<ReceivedFrame>& f) { return auth_with_key(f, 2); }, 90s);
    const ProcessResult r = agent->stop(SIGINT, 30s);
    ASSERT_TRUE(authenticated) << r.out << r.err;
    EXPECT_NE(r.out.find("Using existing agent key from registry"), std::string::npos) << r.out;
  }
  EXPECT_EQ(enrollments, 1);
}

}  // namespace
}  // namespace kestrum::test
