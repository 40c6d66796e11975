// Telemetry through a whole session against the fake server: the inventory
// on connect and on request, check results as each check ends, and the log
// upload on request.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "platform/timefmt.h"
#include "temp_dir.h"
#include "session_fixture.h"
#include "telemetry/log_upload.h"

namespace kestrum::test {
namespace {

class TelemetrySession : public SessionFixture, public ::testing::Test {
 protected:
  // A log upload request reads the fixture's data folder.
  void upload_logs_from_data_dir() {
    // The lambda captures the data folder by value, so the action keeps its own path. Each upload
    // request then reads log files from the fixture's folder, with every other option left at its
    // default.
    actions().upload_new_log_lines = [dir = data_dir()](transport::OutboundSender sender) {
      LogUploadOptions o;
      o.data_dir = dir;
      return upload_new_log_lines(std::move(sender), o);
    };
  }
};

// One report goes out on connect and another after request_inventory. The second report, index 1,
// is the one checked, so the test shows that the request itself is answered.
TEST_F(TelemetrySession, InventoryOnConnectAndOnRequest) {
  FakeServer server;
  // `done` is the session's outcome. Each test closes the server first and then waits up to 5 s on
  // it, so the session must end once its connection is closed.
  auto done = start(make_state(server.ws_url()), options());
  ASSERT_TRUE(server.wait_for_type("inventory_report", 1, 10s));
  server.send_text(R"({"type":"request_inventory","payload":null})");
  ASSERT_TRUE(server.wait_for_type("inventory_report", 2, 10s));
  const nlohmann::json inventory = json_of(server.texts_of_type("inventory_report")[1])["payload"];
  EXPECT_EQ(inventory["agent_version"], KESTRUM_VERSION);
  EXPECT_EQ(inventory["is_hypervisor"], false);
  server.close();
  wait_result(done, 5s);
}

TEST_F(TelemetrySession, CheckResultsGoOutAsEachCheckEnds) {
  FakeServer server;
  auto done = start(make_state(server.ws_url()), options());
  // The first network_state frame is awaited as the sign that the session is up, before any checks
  // are sent.
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 5s));
  // The processor check samples for a second; the others answer at once.
  server.send_text(R"({"type":"checks_payload","payload":{"checks":[
    {"check_id":"00000000-0000-4000-8000-000000000001","check_type":"cpu","name":"cpu"},
    {"check_id":"00000000-0000-4000-8000-000000000002","check_type":"memory","name":"mem"},
    {"check_id":"00000000-0000-4000-8000-000000000003","check_type":"nope","name":"odd"},
    {"check_id":"00000000-0000-4000-8000-000000000004","check_type":"port","name":"port",
     "port_hostname":"127.0.0.1","port_number":1,"port_timeout_seconds":5}]}})");
  // All four checks must answer, the unknown type 'nope' included, so a check type with no handler
  // still yields a check_result.
  ASSERT_TRUE(server.wait_for_type("check_result", 4, 10s));
  std::vector<std::string> order;
  for (const ReceivedFrame& f : server.texts_of_type("check_result")) {
    const nlohmann::json p = json_of(f)["payload"];
    // Each check_id is 36 characters, so substr(35) keeps only the last one: '...000000000001'
    // becomes '1'.
    order.push_back(p["check_id"].get<std::string>().substr(35));
  }
  // Only the end of the order is fixed. The one-second cpu check must come after all three quick
  // ones, which may arrive in any order among themselves.
  EXPECT_EQ(order.back(), "1") << "the slow check comes last";
  server.close();
  wait_result(done, 5s);
}

// The server asks again for a check that is still running, every two
// minutes, for hours: each request joins the one run, which holds one place,
// and every other check keeps being answered at once.
TEST_F(TelemetrySession, ALongCheckHoldsOnePlaceHoweverOftenItIsAskedFor) {
  TempDir tools("kestrum-tools");
  const std::string dir = tools.path().string();
  {
    const auto ping = tools.path() / "ping";
    // The fake ping appends a line to 'starts' on each run. It then loops until a 'release' file
    // appears or the temp folder is gone, and only then prints one summary line. The folder test
    // lets it exit if the test ends early.
    std::ofstream(ping) << "#!/bin/sh\necho started >> '" << dir << "/starts'\n"
                        << "while [ ! -f '" << dir << "/release' ] && [ -d '" << dir << "' ]; do sleep 0.05; done\n"
                        << "echo '    Packets: Sent = 500, Lost = 0 (0% loss),'\n";
    // owner_all makes the script executable by its owner.
    std::filesystem::permissions(ping, std::filesystem::perms::owner_all);
  }
  // The test relies on the session's ping check running the script in this folder, as the 'starts'
  // file later shows.
  setenv("KESTRUM_TEST_SYSTEM_TOOLS", dir.c_str(), 1);
  // Unset removes the variable when the test returns, even through a failed ASSERT, so later tests
  // do not see the fake tools.
  struct Unset {
    ~Unset() { unsetenv("KESTRUM_TEST_SYSTEM_TOOLS"); }
  } unset;
  // 200 resends of the same still-running ping check, each paired with a fresh memory check.
  constexpr int kResends = 200;
  const std::string ping_id = "00000000-0000-4000-8000-00000000ffff";
  FakeServer server;
  server.set_ack_heartbeats(true);
  auto done = start(make_state(server.ws_url()), options());
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 5s));

  // This is the largest delay from sending a payload to seeing its memory result. It is only
  // printed, not asserted.
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < kResends; ++i) {
    // i is zero-padded to twelve digits, so i = 7 gives the tail '000000000007' and every memory
    // check gets a distinct, well-formed id.
    const std::string memory_id = fmt::format("00000000-0000-4000-8000-{:012}", i);
    const auto sent = std::chrono::steady_clock::now();
    server.send_text(R"({"type":"checks_payload","payload":{"checks":[{"check_id":")" + ping_id +
                     R"(","check_type":"ping","name":"long","ping_hostname":"127.0.0.1","ping_count":500},)"
                     R"({"check_id":")" + memory_id + R"(","check_type":"memory","name":"mem"}]}})");
    std::optional<std::chrono::steady_clock::time_point> answered;
    // The predicate records when the first text frame naming this memory id arrived. The 30 s
    // limit fails the test if the memory check waits behind the ping.
    ASSERT_TRUE(server.wait_until(
        [&](const std::vector<ReceivedFrame>& frames) {
          for (const ReceivedFrame& f : frames)
            if (f.kind == FrameKind::Text && f.data.find(memory_id) != std::string::npos) {
              answered = f.at;
              return true;
            }
          return false;
        },
        30s))
        << "the memory check of request " << i << " waits behind the long ping";
    // answered is set here, because the ASSERT above returns unless the predicate found the frame.
    slowest = std::max(slowest, *answered - sent);
  }
  std::cout << "[ measured ] slowest memory check answer of " << kResends << " requests: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
  std::string starts;
  (void)platform::read_file(tools.path() / "starts", starts);
  // A single 'started' line means all 200 payloads joined the first ping run instead of launching
  // their own.
  EXPECT_EQ(starts, "started\n") << "one ping for all the requests";

  // When the ping ends, every request that joined it is answered.
  std::ofstream(tools.path() / "release");
  // Each joined request gets its own result: exactly 200 frames must mention the ping id once the
  // script is released.
  ASSERT_TRUE(server.wait_until(
      [&](const std::vector<ReceivedFrame>& frames) {
        return std::count_if(frames.begin(), frames.end(), [&](const ReceivedFrame& f) {
                 return f.data.find(ping_id) != std::string::npos;
               }) == kResends;
      },
      30s));
  for (const ReceivedFrame& f : server.texts_of_type("check_result")) {
    const nlohmann::json p = json_of(f)["payload"];
    // The ping result's more_info is the script's summary line with its leading spaces trimmed.
    if (p["check_id"] == ping_id) EXPECT_EQ(p["more_info"], "Packets: Sent = 500, Lost = 0 (0% loss),");
  }
  server.close();
  wait_result(done, 5s);
}

TEST_F(TelemetrySession, LogUploadOnRequestThenNothingNew) {
  const auto now = std::chrono::system_clock::now();
  // The file is named by the UTC date, and its one line is stamped a minute back. The upload
  // splits it into level INFO and message 'kestrum_agent: seeded line'.
  std::ofstream(data_dir() / ("agent.log." + utc_date(now)))
      << utc_timestamp_micros(now - std::chrono::minutes(1)) << "  INFO kestrum_agent: seeded line\n";
  upload_logs_from_data_dir();
  FakeServer server;
  auto done = start(make_state(server.ws_url()), options());
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 5s));
  server.send_text(R"({"type":"request_log_upload","payload":null})");
  ASSERT_TRUE(server.wait_for_type("log_upload", 1, 5s));
  const nlohmann::json upload = json_of(server.texts_of_type("log_upload")[0])["payload"];
  ASSERT_EQ(upload["lines"].size(), 1u);
  EXPECT_EQ(upload["lines"][0]["message"], "kestrum_agent: seeded line");
  EXPECT_EQ(upload["lines"][0]["level"], "INFO");
  server.send_text(R"({"type":"request_log_upload","payload":null})");
  // A fixed 300 ms wait is used because the check is that nothing arrives: a second request with
  // no new lines must not add a log_upload.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.texts_of_type("log_upload").size(), 1u);
  server.close();
  wait_result(done, 5s);
}

// Lines larger than the agent's own message size go out whole, each in a
// message of its own.
TEST_F(TelemetrySession, LogUploadOfLinesLargerThanAMessage) {
  const auto now = std::chrono::system_clock::now();
  // kib300 is 307200 characters and mib2 is 2097152, both above the size the agent puts in one
  // message.
  const std::string kib300(300 * 1024, 'k'), mib2(2 * 1024 * 1024, 'm');
  std::ofstream(data_dir() / ("agent.log." + utc_date(now)))
      << utc_timestamp_micros(now - std::chrono::minutes(3)) << "  INFO before\n"
      << utc_timestamp_micros(now - std::chrono::minutes(2)) << "  INFO " << kib300 << "\n"
      << utc_timestamp_micros(now - std::chrono::minutes(1)) << "  INFO " << mib2 << "\n"
      << utc_timestamp_micros(now - std::chrono::seconds(30)) << "  INFO after\n";
  upload_logs_from_data_dir();
  FakeServer server;
  auto done = start(make_state(server.ws_url()), options());
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 5s));
  server.send_text(R"({"type":"request_log_upload","payload":null})");
  // Four messages are expected, one per line, with a longer limit to allow for the 2 MiB line.
  ASSERT_TRUE(server.wait_for_type("log_upload", 4, 20s));
  // Each message's lines, a large one by its first character and length.
  std::vector<std::vector<std::string>> sent;
  for (const ReceivedFrame& f : server.texts_of_type("log_upload")) {
    const nlohmann::json upload = json_of(f);
    sent.emplace_back();
    for (const nlohmann::json& line : upload["payload"]["lines"]) {
      const std::string message = line["message"];
      // Lines under 100 characters are kept whole. Longer ones become their first character and
      // length, so 'k x 307200' stands for the whole 300 KiB line.
      sent.back().push_back(message.size() < 100 ? message : fmt::format("{} x {}", message[0], message.size()));
    }
  }
  // Each line lands alone in its own message, in file order, with nothing cut from the large ones.
  EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{
                      {"before"}, {fmt::format("k x {}", kib300.size())}, {fmt::format("m x {}", mib2.size())}, {"after"}}));
  server.close();
  wait_result(done, 5s);
}

}  // namespace
}  // namespace kestrum::test
