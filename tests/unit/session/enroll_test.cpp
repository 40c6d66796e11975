// Registry identity and enrollment against loopback servers, with the
// registry stand-in in a private folder.
#include "session/enroll.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fake_server.h"
#include "session/host_identity.h"
#include "session/identity_fixtures.h"
#include "log_capture.h"
#include "test_ca.h"

namespace kestrum::enroll {
namespace {

using namespace std::chrono_literals;
namespace reg = platform::registry;
using test::RawRequest;
using test::ScriptedServer;

// The log target whose lines the tests compare in full.
constexpr std::string_view kTarget = "kestrum_agent";

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A registry stand-in and a data folder of one test.
class Machine {
 public:
  // registry_ lives under the scratch folder, so each Machine's values vanish with it; the build
  // number written here appears as "11 (22631)" in the enroll body.
  Machine() : registry_(dir_.path() / "registry") {
    std::filesystem::create_directories(data_dir());
    reg::Key key;
    reg::Disposition d{};
    registry_.create_key(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", reg::kKeyAllAccess,
                         std::nullopt, key, d);
    key.set_value("CurrentBuildNumber", reg::string_value("22631"));
  }

  // An ASSERT inside a void helper ends only this call on failure, and the test carries on. The
  // agent key is created when missing, so set works on an empty registry.
  void set(std::string_view name, const reg::RawValue& value) {
    reg::Key key;
    reg::Disposition d{};
    ASSERT_FALSE(registry_.create_key(reg::Hive::LocalMachine, kAgentRegistryKey, reg::kKeyAllAccess, std::nullopt,
                                      key, d));
    ASSERT_FALSE(key.set_value(name, value));
  }
  // Yields nullopt when the key or the value is absent, since a nonzero return from open or query
  // is treated as failure.
  std::optional<reg::RawValue> get(std::string_view name) const {
    reg::Key key;
    reg::RawValue value;
    if (registry_.open_key(reg::Hive::LocalMachine, kAgentRegistryKey, reg::kKeyRead, key) ||
        key.query_value(name, value))
      return std::nullopt;
    return value;
  }

  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  // The on-disk folder that holds the agent key's values, which lets a test block a value's file.
  std::filesystem::path key_dir() const {
    return dir_.path() / "registry" / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Kestrum";
  }

  // The 5s request timeout is long enough that only scripted silences time out; a test that needs
  // a quicker timeout shortens it after this call.
  IdentityOptions options(std::string base, std::string url = "wss://localhost:1/ws") const {
    IdentityOptions o;
    o.registry = registry_;
    o.server_base = std::move(base);
    o.server_url = std::move(url);
    o.data_dir = data_dir();
    // The product's schedule of 5 to 300 one-second steps, in milliseconds.
    o.timings.enroll_backoff_step = 1ms;
    o.timings.enroll_backoff_base = 5ms;
    o.timings.enroll_backoff_cap = 300ms;
    o.timings.enroll_request_timeout = 5s;
    o.tls.extra_ca_files = {test::shared_test_ca().cert_file};
    o.proxies = http::ProxySettings{};
    return o;
  }

 private:
  test::ScratchDir dir_;
  reg::Registry registry_;
};

// Drives the asynchronous load to its result so that tests can check it in plain code.
Result<std::optional<AgentConfig>> load(IdentityOptions options) {
  return test::run_async(load_registry_config(std::move(options)));
}

// Folds the three outcomes into one string so that a table of cases can compare them with a single
// EXPECT.
std::string agent_key_of(const Result<std::optional<AgentConfig>>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  if (!r.value()) return "nothing";
  return r.value()->server.api_key;
}

TEST(Enrollment, StoresTheKeyAndReturnsItsConfiguration) {
  Machine machine;
  // Spaces around the site are kept: the body carries " site 1 " unchanged, and the registry value
  // is not rewritten.
  machine.set("SiteId", reg::string_value(" site 1 "));
  std::ofstream(machine.data_dir() / "install-report-pending.json", std::ios::binary) << "{\"msi\":\"ok\"}\n";
  // A TLS server, reached through the test CA file that options adds.
  test::FakeServer server({.tls = true});
  server.on_http("POST", "/api/enroll", [](const test::HttpRequest&) {
    return test::HttpResponse{200, "{\"agent_id\":\"x\",\"agent_key\":\"key-123\",\"more\":[1,2]}"};
  });
  // The install report upload is answered with 204 and an empty body.
  server.on_http("POST", "/api/install-report", [](const test::HttpRequest&) { return test::HttpResponse{204, ""}; });
  test::LogCapture log;

  // The second argument sets the WebSocket URL, which the config reports back as given, while
  // enrollment goes to the HTTP base.
  const auto result = load(machine.options(server.http_base(), "wss://localhost:9/ws"));

  ASSERT_TRUE(result.ok()) << result.error().report();
  ASSERT_TRUE(result.value().has_value());
  const AgentConfig& config = **result;
  EXPECT_EQ(config.server.url, "wss://localhost:9/ws");
  EXPECT_EQ(config.server.api_key, "key-123");
  EXPECT_FALSE(config.server.hostname_override);
  // Enrollment supplies no metrics or watchdog settings, so both stay at their defaults.
  EXPECT_EQ(config.metrics, MetricsConfig{});
  EXPECT_EQ(config.watchdog, WatchdogConfig{});
  EXPECT_EQ(machine.get("AgentKey"), reg::string_value("key-123"));
  EXPECT_EQ(machine.get("SiteId"), reg::string_value(" site 1 "));

  const auto requests = server.http_requests();
  // Exactly two requests are made: enrollment first, then the install report.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/enroll");
  EXPECT_EQ(requests[0].body, "{\"site_id\":\" site 1 \",\"hostname\":\"" + host_name_text() +
                                  "\",\"os_version\":\"11 (22631)\"}");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // Enrollment is sent without an authorization header, because no key exists yet.
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  // The report goes on byte for byte, after the key is stored, and is gone.
  EXPECT_EQ(requests[1].path, "/api/install-report");
  EXPECT_EQ(requests[1].body, "{\"msi\":\"ok\"}\n");
  EXPECT_FALSE(std::filesystem::exists(machine.data_dir() / "install-report-pending.json"));

  EXPECT_EQ(log.of(std::string(kTarget)),
            (std::vector<std::string>{"INFO No agent key in registry \u2014 enrolling with server...",
                                      "INFO Enrollment complete \u2014 agent key persisted to registry"}));
  // The key itself never reaches the log.
  EXPECT_FALSE(log.contains("key-123"));
}

TEST(Enrollment, RetriesEveryFailureWithAGrowingPause) {
  Machine machine;
  machine.set("SiteId", reg::string_value("site"));
  std::atomic<int> calls{0};
  // Answers by attempt index, failing in a different way on each attempt until the ninth succeeds.
  ScriptedServer server([&](const RawRequest&, int i) -> ScriptedServer::Answer {
    ++calls;
    switch (i) {
      case 0: return ScriptedServer::response(403, "Forbidden", "unknown site \xFF code");
      case 1: return ScriptedServer::response(500, "Internal Server Error", "");
      case 2: return ScriptedServer::response(200, "OK", "<html>not json</html>");
      case 3: return ScriptedServer::response(200, "OK", "{\"agent_key\":\"\"}");
      case 4: return "";  // accepts the request and never answers
      // Duplicate agent_key fields are rejected as undeserializable rather than resolved to either
      // value.
      case 5: return ScriptedServer::response(200, "OK", "{\"agent_key\":\"a\",\"agent_key\":\"b\"}");
      case 6: return ScriptedServer::response(599, "Whatever", "later");
      case 7: return ScriptedServer::response(200, "OK", "{}");
      // A bare array holding one string is accepted and taken as the key.
      default: return ScriptedServer::response(200, "OK", "[\"k-from-array\"]");
    }
  });
  IdentityOptions options = machine.options(server.base());
  // Shortened so that the silent answer of attempt 4 fails quickly and produces the "HTTP request
  // ... failed" line.
  options.timings.enroll_request_timeout = 300ms;
  test::LogCapture log;

  EXPECT_EQ(agent_key_of(load(options)), "k-from-array");
  // Eight failures plus the success: no kind of failure stops the retry loop.
  EXPECT_EQ(calls, 9);
  EXPECT_EQ(machine.get("AgentKey"), reg::string_value("k-from-array"));

  const std::string url = server.base() + "/api/enroll";
  // Pauses start at 5 and double: 5, 10, 20, 40, 80 and 160, after which 320 is held to the 300
  // cap for the last two retries. The invalid byte in the 403 body appears replaced in the log,
  // and status 599 is shown with the unknown-status text.
  const std::vector<std::string> expected = {
      "INFO No agent key in registry \u2014 enrolling with server...",
      "WARN Enrollment attempt failed (retrying in 5s): Enrollment request to " + url +
          " returned 403 Forbidden: unknown site \xEF\xBF\xBD code",
      "WARN Enrollment attempt failed (retrying in 10s): Enrollment request to " + url +
          " returned 500 Internal Server Error: ",
      "WARN Enrollment attempt failed (retrying in 20s): Failed to deserialize enrollment response",
      "WARN Enrollment attempt failed (retrying in 40s): Server returned an empty agent_key in enrollment response",
      "WARN Enrollment attempt failed (retrying in 80s): HTTP request to " + url + " failed",
      "WARN Enrollment attempt failed (retrying in 160s): Failed to deserialize enrollment response",
      "WARN Enrollment attempt failed (retrying in 300s): Enrollment request to " + url +
          " returned 599 <unknown status code>: later",
      "WARN Enrollment attempt failed (retrying in 300s): Failed to deserialize enrollment response",
      "INFO Enrollment complete \u2014 agent key persisted to registry",
  };
  EXPECT_EQ(log.of(std::string(kTarget)), expected);
}

// Every retry logs the attempt's error: it quotes only the start of an error
// body (cut before a character), and a body over the limit is not read.
TEST(Enrollment, ErrorBodiesAreQuotedInPart) {
  // Every failure here is an HTTP error status, so each one is quoted from its body.
  Machine machine;
  machine.set("SiteId", reg::string_value("site"));
  ScriptedServer server([&](const RawRequest&, int i) -> ScriptedServer::Answer {
    switch (i) {
      // "x" followed by 1500 two-byte characters, so any cut by bytes has to choose a side of a
      // pair.
      case 0: return ScriptedServer::response(502, "Bad Gateway", "x" + repeated("\xC3\xA9", 1500));
      case 1: return ScriptedServer::response(413, "Too Large", std::string(2 * 1024 * 1024, 'y'));
      default: return ScriptedServer::response(200, "OK", "{\"agent_key\":\"k\"}");
    }
  });
  test::LogCapture log;
  EXPECT_EQ(agent_key_of(load(machine.options(server.base()))), "k");
  const std::string url = server.base() + "/api/enroll";
  // The quoted 502 body is "x" plus 511 pairs, which is 1023 bytes, so no pair is split. For the
  // 413, the log uses the standard reason text rather than the server's "Too Large", and the 2 MiB
  // body is not quoted.
  const std::vector<std::string> expected = {
      "INFO No agent key in registry \u2014 enrolling with server...",
      "WARN Enrollment attempt failed (retrying in 5s): Enrollment request to " + url +
          " returned 502 Bad Gateway: x" + repeated("\xC3\xA9", 511),
      "WARN Enrollment attempt failed (retrying in 10s): Enrollment request to " + url +
          " returned 413 Payload Too Large: <unreadable body>",
      "INFO Enrollment complete \u2014 agent key persisted to registry",
  };
  EXPECT_EQ(log.of(std::string(kTarget)), expected);
}

TEST(Enrollment, WhatTheRegistryHolds) {
  struct Case {
    const char* name;
    std::optional<reg::RawValue> site_id;
    std::optional<reg::RawValue> agent_key;
    std::string result;    // the API key, "nothing" or "error: ..."
    bool enrolls;
    std::vector<std::string> log;
  };
  // Enrollment happens only for the non-empty string SiteId with a missing or empty key. A stored
  // key is used when a SiteId value exists, even an empty or multi-string one. With no SiteId at
  // all, even a stored key gives nothing, and the server is never contacted.
  const Case cases[] = {
      {"no key at all", std::nullopt, std::nullopt, "nothing", false, {}},
      {"no SiteId", std::nullopt, reg::string_value("k"), "nothing", false, {}},
      {"SiteId of the wrong type", reg::dword_value(7), std::nullopt, "nothing", false, {}},
      {"empty SiteId without a key", reg::string_value(""), std::nullopt, "nothing", false, {}},
      {"empty SiteId with a key", reg::string_value(""), reg::string_value("kept"), "kept", false,
       {"INFO Using enrolled agent key (SiteId cleared by base MSI upgrade)"}},
      {"SiteId and key", reg::string_value("s"), reg::string_value("mine"), "mine", false,
       {"INFO Using existing agent key from registry"}},
      {"SiteId and an empty key", reg::string_value("s"), reg::string_value(""), "fresh", true,
       {"INFO No agent key in registry \u2014 enrolling with server...",
        "INFO Enrollment complete \u2014 agent key persisted to registry"}},
      {"multi-string SiteId", reg::RawValue{reg::kRegMultiSz, std::string("a\0\0\0", 4)}, reg::string_value("m"),
       "m", false, {"INFO Using existing agent key from registry"}},
  };
  for (const Case& c : cases) {
    Machine machine;
    // Values are set only for the cases that have them, so a missing SiteId is absent rather than
    // empty.
    if (c.site_id) machine.set("SiteId", *c.site_id);
    if (c.agent_key) machine.set("AgentKey", *c.agent_key);
    // Each case gets its own server, so its request count starts at zero.
    ScriptedServer server(
        [](const RawRequest&, int) { return ScriptedServer::response(200, "OK", "{\"agent_key\":\"fresh\"}"); });
    test::LogCapture log;
    // The case name is printed on failure to show which row broke.
    EXPECT_EQ(agent_key_of(load(machine.options(server.base()))), c.result) << c.name;
    EXPECT_EQ(server.requests().size(), c.enrolls ? 1u : 0u) << c.name;
    EXPECT_EQ(log.of(std::string(kTarget)), c.log) << c.name;
    if (c.enrolls) EXPECT_EQ(machine.get("AgentKey"), reg::string_value("fresh")) << c.name;
  }
}

TEST(Enrollment, AKeyThatCannotBeStoredIsTheOnlyError) {
  Machine machine;
  machine.set("SiteId", reg::string_value("site"));
  // A folder where the value's file belongs: the write fails.
  std::filesystem::create_directories(machine.key_dir() / "=AgentKey");
  // A pending report is left in place to show that it is not uploaded when storing the key fails.
  std::ofstream(machine.data_dir() / "install-report-pending.json") << "{}";
  ScriptedServer server(
      [](const RawRequest&, int) { return ScriptedServer::response(200, "OK", "{\"agent_key\":\"lost\"}"); });
  test::LogCapture log;

  const auto result = load(machine.options(server.base()));
  ASSERT_FALSE(result.ok());
  const std::vector<std::string> chain = result.error().chain();
  // The error has two levels: the outer storing failure and the registry write error beneath it.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "Failed to persist agent key to registry");
  EXPECT_TRUE(chain[1].starts_with("Failed to write AgentKey to registry: ")) << chain[1];
  // Nothing else happened: no report upload, SiteId untouched.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(machine.data_dir() / "install-report-pending.json"));
  EXPECT_EQ(machine.get("SiteId"), reg::string_value("site"));
  // No completion line is logged when the key could not be stored.
  EXPECT_FALSE(log.contains("Enrollment complete"));
}

TEST(Enrollment, ReadAgentKey) {
  Machine machine;
  // An absent value gives nullopt.
  EXPECT_EQ(read_agent_key(machine.options("").registry), std::nullopt);
  machine.set("AgentKey", reg::string_value(""));
  // An empty value is also treated as no key.
  EXPECT_EQ(read_agent_key(machine.options("").registry), std::nullopt);
  // REG_EXPAND_SZ data is returned as stored, with %x% left unexpanded.
  machine.set("AgentKey", reg::RawValue{reg::kRegExpandSz, reg::string_value("k%x%").data});
  EXPECT_EQ(read_agent_key(machine.options("").registry), "k%x%");
}

}  // namespace
}  // namespace kestrum::enroll
