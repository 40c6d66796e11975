/*
 * Tests the watchdog's alert path: building the JSON body, posting it to the agent's
 * watchdog-alert endpoint, the error text for each failure cause, and read_log_tail's choice of
 * file and lines. AlertRig bundles a temp data folder, a fake server, a runtime and an optional
 * key. Its options() ties these into AlertOptions, and post() runs post_watchdog_alert to
 * completion with block_on. Each test first lays out agent-id.txt and log files with write(), then
 * calls the code under test and compares bodies, headers, error messages or tails.
 */
#include "watchdog/alert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/runtime.h"
#include "fake_server.h"
#include "temp_dir.h"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used both as the agent-id.txt content and in the route the fake server answers, so a request
// reaches the handler only if the id was read correctly.
constexpr const char* kId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
// 2026-12-13T07:00:00Z
const std::chrono::system_clock::time_point kAt{std::chrono::seconds(1'797'145'200)};
constexpr const char* kLastError =
    "Service KestrumAgent stopped unexpectedly (exit: Win32(1067)) and did not recover after 3 restart attempts";

// Creates missing parent folders, so paths under logs/ work, and writes in binary so '\r\n'
// reaches the file unchanged.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Keys come out sorted alphabetically with no spaces. The second call shows quote, backslash,
// newline and tab escaped, while the UTF-8 bytes of a non-ASCII character pass through unchanged.
TEST(WatchdogAlert, BodyIsCompactWithSortedKeys) {
  EXPECT_EQ(watchdog::alert_body(4, kLastError, ""),
            std::string(R"({"last_error":")") + kLastError + R"(","log_tail":"","restart_attempts":4})");
  EXPECT_EQ(watchdog::alert_body(5, "a\"b\\c", "line 1\nline\t2 \xc3\xa9"),
            "{\"last_error\":\"a\\\"b\\\\c\",\"log_tail\":\"line 1\\nline\\t2 \xc3\xa9\",\"restart_attempts\":5}");
}

struct AlertRig {
  TempDir data;
  FakeServer server;
  Runtime runtime{1};
  // A key is present by default; tests set it to nullopt to model a registry with no key.
  std::optional<std::string> key = "agent-key-1";

  watchdog::AlertOptions options() {
    watchdog::AlertOptions o;
    o.server_url = server.ws_url();
    o.data_dir = data.path();
    // The lambda reads key when the alert asks for it, so a change to rig.key after options()
    // still counts, and the rig must outlive the call.
    o.agent_key = [this] { return key; };
    o.timeout = 5s;
    return o;
  }
  Status post(std::uint32_t attempts) {
    // block_on runs the coroutine on the rig's runtime until it finishes and returns its Status.
    // The log tail passed is always 'tail'.
    return runtime.block_on(watchdog::post_watchdog_alert(attempts, kLastError, "tail", options()));
  }
};

TEST(WatchdogAlert, PostsToTheAgentsEndpointWithItsKey) {
  AlertRig rig;
  // The id is written with leading spaces and a trailing CRLF. Since only the bare-id route
  // answers 204, success shows the whitespace is trimmed.
  write(rig.data.path() / "agent-id.txt", std::string("  ") + kId + "\r\n");
  rig.server.on_http("POST", std::string("/api/agents/") + kId + "/watchdog-alert",
                     [](const HttpRequest&) { return HttpResponse{204, ""}; });
  ASSERT_TRUE(rig.post(4));
  const auto requests = rig.server.http_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer agent-key-1");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, watchdog::alert_body(4, kLastError, "tail"));
}

TEST(WatchdogAlert, FailuresByCause) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> id_file;
    int status;
    std::string body;
    std::string error;
  };
  // 3000 characters, of which the expected message keeps only the first 1024.
  const std::string long_body(3000, 'x');
  // Server failures report the status code with its reason phrase and the response body. The other
  // three causes fail before any request is sent.
  const std::vector<Case> cases = {
      {"server error", "k", kId, 500, "db down", "Server returned 500 Internal Server Error posting watchdog alert: db down"},
      {"long error body is cut", "k", kId, 502, long_body,
       "Server returned 502 Bad Gateway posting watchdog alert: " + std::string(1024, 'x')},
      {"no key", std::nullopt, kId, 204, "", "No agent key in registry \u2014 cannot post alert"},
      {"no id file", "k", std::nullopt, 204, "", "agent-id.txt not found; agent may never have connected"},
      // Only a UUID may go into the request's path.
      {"id that is not a UUID", "k", "../../admin?x=", 204, "", "agent-id.txt not found; agent may never have connected"},
  };
  for (const Case& c : cases) {
    AlertRig rig;
    rig.key = c.key;
    // The id file is written only for cases that have one, so 'no id file' sees a data folder
    // without it.
    if (c.id_file) write(rig.data.path() / "agent-id.txt", *c.id_file);
    rig.server.on_http("POST", std::string("/api/agents/") + kId + "/watchdog-alert",
                       [&c](const HttpRequest&) { return HttpResponse{c.status, c.body, "text/plain"}; });
    const Status status = rig.post(4);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().message(), c.error) << c.name;
    // rfind(prefix, 0) == 0 tests whether the message starts with 'Server returned'. Every other
    // cause must fail without any request reaching the server.
    if (c.error.rfind("Server returned", 0) != 0) EXPECT_TRUE(rig.server.http_requests().empty()) << c.name;
  }

  AlertRig unreachable;
  write(unreachable.data.path() / "agent-id.txt", kId);
  watchdog::AlertOptions o = unreachable.options();
  // The URL points at port 1, where the test expects the connection to fail. The result is the
  // generic POST failure message, with no server text.
  o.server_url = "ws://127.0.0.1:1/ws";
  const Status status = unreachable.runtime.block_on(watchdog::post_watchdog_alert(4, kLastError, "", o));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "HTTP POST to watchdog-alert endpoint failed");
}

TEST(WatchdogAlert, LogTail) {
  TempDir data;
  std::string crlf;
  for (int i = 1; i <= 120; ++i) crlf += "line " + std::to_string(i) + "\r\n";
  std::string expected;
  for (int i = 71; i <= 120; ++i) expected += (i == 71 ? "" : "\n") + std::string("line ") + std::to_string(i);

  // No logs folder and no daily file: empty.
  EXPECT_EQ(watchdog::read_log_tail(data.path()), "");

  // The agent's own daily files when the logs folder holds no log.
  write(data.path() / "agent.log.2026-01-04", "old\n");
  write(data.path() / "agent.log.2026-01-05", crlf);
  // Backdating the other daily file makes this one the newest, so its tail is read and 'old' is
  // ignored.
  fs::last_write_time(data.path() / "agent.log.2026-01-04", fs::file_time_type::clock::now() - 1h);
  EXPECT_EQ(watchdog::read_log_tail(data.path()), expected);

  // The logs folder's newest "*.log" wins; other extensions do not count.
  write(data.path() / "logs" / "a.log", "a\n");
  write(data.path() / "logs" / "b.log", crlf);
  // c.LOG and app.log.1 get the newest times yet are skipped, so only the exact lowercase '.log'
  // extension matches. b.log then beats the older a.log.
  write(data.path() / "logs" / "c.LOG", "upper");
  write(data.path() / "logs" / "app.log.1", "rotated");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(data.path() / "logs" / "a.log", now - 2h);
  fs::last_write_time(data.path() / "logs" / "b.log", now - 1h);
  fs::last_write_time(data.path() / "logs" / "c.LOG", now);
  fs::last_write_time(data.path() / "logs" / "app.log.1", now);
  EXPECT_EQ(watchdog::read_log_tail(data.path()), expected);

  // d.log is written last, so it is the newest .log. Its 0xff byte is not valid UTF-8, and the
  // tail comes back empty rather than falling back to b.log.
  write(data.path() / "logs" / "d.log", "bad \xff bytes\n");
  EXPECT_EQ(watchdog::read_log_tail(data.path()), "") << "not UTF-8";
}

// A daily log of several MiB whose end holds the agent's error lines and then
// the watchdog's lines of many failed alerts.
TEST(WatchdogAlert, LogTailReadsTheEndOnlyAndKeepsTheAgentsLinesFirst) {
  TempDir data;
  // In the logger's own layout: INFO is padded to the width of ERROR.
  const auto line = [](std::string_view target, std::string_view text) {
    return logging::format_line(kAt, logging::Level::Info, target, text, {}, true, false);
  };
  // The filler grows past 3 MiB. Each filler line holds five two-byte characters, so where the
  // window starts may fall inside one.
  std::string log;
  // A character cut by the 256 KiB window must not void the tail.
  while (log.size() < 3 * 1024 * 1024) log += line("kestrum_agent", "filler \u00e9\u00e9\u00e9\u00e9\u00e9 text");
  std::string agent_lines;
  for (int i = 1; i <= 5; ++i) agent_lines += line("kestrum_agent::service", fmt::format("agent error {}", i));
  log += agent_lines;
  std::string watchdog_lines;
  for (int i = 1; i <= 60; ++i)
    watchdog_lines += line("kestrum_agent::watchdog::monitor", fmt::format("Watchdog: failed to post alert {}", i));
  log += watchdog_lines;
  // The file holds about 3 MiB of filler, then 5 agent error lines, then 60 watchdog lines, all in
  // the logger's layout.
  write(data.path() / "logs" / "agent.log", log);

  const std::string tail = watchdog::read_log_tail(data.path());
  std::vector<std::string> lines;
  // Splits on '\n'. The last piece has no newline after it, and an empty tail would still give one
  // empty line.
  for (std::size_t at = 0; at <= tail.size();) {
    const auto nl = tail.find('\n', at);
    lines.push_back(tail.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  // Fifty lines: the 5 agent error lines plus 45 filler lines, both from agent targets, and none
  // of the 60 newer watchdog lines.
  ASSERT_EQ(lines.size(), 50u);
  // The agent's 5 lines and the newest of the filler lines come first in
  // number; the watchdog's lines fill what is left, newest first, all in
  // the file's order.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("agent error") != std::string::npos; }), 5);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "2026-12-13T07:00:00.000000Z  INFO kestrum_agent::service: agent error 5"),
            lines.end());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("watchdog::") != std::string::npos; }), 0)
      << "45 filler lines of the agent go ahead of them as well";

  // A file with fewer agent lines than the tail holds: the newest watchdog
  // lines fill it, in order.
  write(data.path() / "logs" / "agent.log", agent_lines + watchdog_lines);
  const std::string short_tail = watchdog::read_log_tail(data.path());
  EXPECT_TRUE(short_tail.starts_with("2026-12-13T07:00:00.000000Z  INFO kestrum_agent::service: agent error 1\n"));
  EXPECT_TRUE(short_tail.ends_with("Watchdog: failed to post alert 60"));
  EXPECT_NE(short_tail.find("kestrum_agent::service: agent error 5\n2026-12-13T07:00:00.000000Z  INFO "
                            "kestrum_agent::watchdog::monitor: Watchdog: failed to post alert 16\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrum::test
