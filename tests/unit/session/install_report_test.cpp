// The pending install report: forwarded byte for byte, deleted only when the
// server accepted it.
#include "session/install_report.h"

#include <gtest/gtest.h>

#include "session/identity_fixtures.h"
#include "log_capture.h"

namespace kestrum::install_report {
namespace {

using namespace std::chrono_literals;
using test::RawRequest;
using test::ScriptedServer;

// The log target whose captured lines each case compares.
constexpr std::string_view kTarget = "kestrum_agent::install_report";

// What one upload left behind: the requests the server saw, the log lines, and whether the pending
// file still exists.
struct Upload {
  std::vector<RawRequest> requests;
  std::vector<std::string> log;
  bool file_left = false;
};

// Runs one upload of `content` (no file when nothing) against a server that
// gives `answer`.
Upload upload(const std::optional<std::string>& content, ScriptedServer::Answer answer) {
  // The folder is deleted when upload() returns, so the return statement checks the file while the
  // folder still exists.
  test::ScratchDir dir;
  const auto file = dir.path() / "install-report-pending.json";
  // With no content, no file is written and there is nothing to upload.
  if (content) std::ofstream(file, std::ios::binary) << *content;
  // Every request gets the same answer; the lambda captures it by reference and is only used while
  // `answer` is alive.
  ScriptedServer server([&](const RawRequest&, int) { return answer; });
  InstallReportOptions options;
  options.data_dir = dir.path();
  options.server_base = server.base();
  // The "no answer" case stalls, so the request fails with this 300 ms timeout, as its expected
  // log line shows.
  options.timeout = 300ms;
  options.proxies = http::ProxySettings{};
  test::LogCapture log;
  // Blocks until the upload coroutine has finished on a runtime of its own.
  test::run_async(upload_pending_install_report(options));
  return {server.requests(), log.of(kTarget), std::filesystem::exists(file)};
}

TEST(InstallReport, OutcomesByServerAnswer) {
  struct Case {
    const char* name;
    ScriptedServer::Answer answer;
    std::string log;
    bool kept;
  };
  // The log names the standard reason for the status code, not the server's own: "Oops" still logs
  // as "500 Internal Server Error". An empty answer stalls with no bytes sent, so it times out.
  const Case cases[] = {
      {"200", ScriptedServer::response(200, "OK", "ignored"), "INFO Pending install report uploaded successfully", false},
      {"204", ScriptedServer::response(204, "No Content", ""), "INFO Pending install report uploaded successfully", false},
      {"500", ScriptedServer::response(500, "Oops", "boom"),
       "WARN Pending install report upload returned 500 Internal Server Error: keeping file", true},
      {"404", ScriptedServer::response(404, "Not Found", ""),
       "WARN Pending install report upload returned 404 Not Found: keeping file", true},
      {"no answer", "",
       "WARN Pending install report upload failed (will retry next start): Request timed out after 300ms", true},
  };
  for (const Case& c : cases) {
    const Upload u = upload("{\"install\":1}", c.answer);
    // Exactly one request per run: a failure is not retried within the same start.
    ASSERT_EQ(u.requests.size(), 1u) << c.name;
    EXPECT_EQ(u.log, std::vector<std::string>{c.log}) << c.name;
    EXPECT_EQ(u.file_left, c.kept) << c.name;
  }
}

TEST(InstallReport, PostsTheFileUnchanged) {
  // Content that is valid UTF-8 but not JSON, and empty content, are both posted as they are.
  for (const std::string content : {std::string("not json at all \xE2\x9C\x93\r\n"), std::string()}) {
    const Upload u = upload(content, ScriptedServer::response(200, "OK", ""));
    ASSERT_EQ(u.requests.size(), 1u);
    // The 25 characters include the space after the path, so nothing may follow
    // "/api/install-report" before the HTTP version.
    EXPECT_EQ(u.requests[0].request_line.substr(0, 25), "POST /api/install-report ");
    EXPECT_EQ(u.requests[0].body, content);
    // The content type is JSON even when the body is not.
    EXPECT_EQ(u.requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(u.requests[0].headers.at("content-length"), std::to_string(content.size()));
    // The upload carries no authorization header.
    EXPECT_EQ(u.requests[0].headers.count("authorization"), 0u);
    EXPECT_FALSE(u.file_left);
  }
}

TEST(InstallReport, NothingToSendOrUnreadable) {
  // A missing file sends nothing and logs nothing.
  Upload u = upload(std::nullopt, ScriptedServer::response(200, "OK", ""));
  EXPECT_TRUE(u.requests.empty());
  EXPECT_TRUE(u.log.empty());

  // Bytes that are not valid UTF-8, as the expected warning says; the file is then neither sent
  // nor deleted.
  u = upload(std::string("{\"a\":\"\xC3\x28\"}"), ScriptedServer::response(200, "OK", ""));
  EXPECT_TRUE(u.requests.empty());
  EXPECT_EQ(u.log, std::vector<std::string>{
                       "WARN Failed to read pending install report: stream did not contain valid UTF-8"});
  EXPECT_TRUE(u.file_left);
}

}  // namespace
}  // namespace kestrum::install_report
