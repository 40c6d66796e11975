// The dispatcher in a live session against the fake server: every request
// kind gets its answer (or none), inline replies never wait on the loop that
// drains the queue, commands can be cancelled, tunnels and live settings
// follow their rules.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "log_capture.h"
#include "session_fixture.h"
#include "session/dispatch.h"

namespace kestrum::test {
namespace {

// Log targets the checks search under. log.has takes a std::string, so each use converts the view.
constexpr std::string_view kWs = "kestrum_agent::transport::websocket";
constexpr std::string_view kTunnel = "kestrum_agent::tunnel";

// One fixed command id is shared by the tests. Its cancel_command frame also serves as a marker:
// once its command_cancelled answer arrives, every frame sent before it has been handled.
const std::string kCommandId = "0b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d";
const std::string kTechId = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// Builds a raw power_shell command frame by pasting id and text into the JSON unescaped. Both must
// therefore hold no quote or backslash, or the frame stops being valid JSON.
std::string command_frame(const std::string& id, const std::string& text = "Get-Date") {
  return R"({"type":"command","payload":{"id":")" + id +
         R"(","command_type":"power_shell","command":")" + text + R"(","elevated":false,"context":"system"}})";
}

// Takes connect, end, server_, payloads, state_, done_ and the replaceable actions() from
// ConnectedSession, and the test runner hooks from ::testing::Test.
class Dispatch : public ConnectedSession, public ::testing::Test {};

TEST_F(Dispatch, CancelOfAnUnknownCommandIsStillAcknowledged) {
  LogCapture log;
  connect();
  // Sending the same cancel twice shows that a repeated cancel of an id that never ran is still
  // answered each time. That is why the wait below asks for two replies.
  for (int i = 0; i < 2; ++i)
    server_.send_text(R"({"type":"cancel_command","payload":{"command_id":")" + kCommandId + R"("}})");
  ASSERT_TRUE(server_.wait_for_type("command_cancelled", 2, 5s));
  for (const nlohmann::json& p : payloads("command_cancelled")) EXPECT_EQ(p["command_id"], kCommandId);
  end();
  // Both cancels are answered, yet the log is checked for the warning that the command was not
  // running.
  EXPECT_TRUE(log.has(std::string(kWs), "WARN", "Cancel requested for command " + kCommandId + " but it was not running"));
}

TEST_F(Dispatch, CancelStopsARunningCommandWhichThenSendsNoResult) {
  std::atomic<int> started{0};
  // The replacement command counts its start, then waits 30 s on a timer. A working cancel must
  // cut that wait short; otherwise the "late" result would eventually be sent.
  actions().execute_command = [&started](protocol::CommandPayload c) -> boost::asio::awaitable<protocol::CommandResultPayload> {
    ++started;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 30s);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return protocol::CommandResultPayload{c.id, 0, "late", "", 0};
  };
  LogCapture log;
  connect();
  server_.send_text(command_frame(kCommandId));
  // Polls up to 500 × 5 ms = 2.5 s for the command to start. The cancel then finds it running
  // instead of taking the unknown-id path tested above.
  for (int i = 0; i < 500 && started == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(started, 1);
  server_.send_text(R"({"type":"cancel_command","payload":{"command_id":")" + kCommandId + R"("}})");
  ASSERT_TRUE(server_.wait_for_type("command_cancelled", 1, 5s));
  // Leaves 100 ms for a result that wrongly follows the cancel to reach the server before checking
  // that none did.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server_.texts_of_type("command_result").empty());
  end();
  EXPECT_TRUE(log.has(std::string(kWs), "INFO", "Received command: PowerShell (id: " + kCommandId + ")"));
  EXPECT_TRUE(log.has(std::string(kWs), "INFO", "Aborted command " + kCommandId));
}

TEST_F(Dispatch, CommandThatCannotRunIsAnsweredInItsFailureForm) {
  connect();
  // Uses the object form of command_type with an interpreter name that does not exist. Starting
  // the command fails, and the reply must take the failure form.
  server_.send_text(R"({"type":"command","payload":{"id":")" + kCommandId +
                    R"(","command_type":{"script":{"interpreter":"kestrum-no-such-interpreter"}},"command":"x","elevated":false}})");
  ASSERT_TRUE(server_.wait_for_type("command_result", 1, 5s));
  const nlohmann::json r = payloads("command_result")[0];
  EXPECT_EQ(r["command_id"], kCommandId);
  // Failure form: exit code -1, empty stdout and the fixed error text in stderr, all under the
  // request's command id.
  EXPECT_EQ(r["exit_code"], -1);
  EXPECT_EQ(r["stdout"], "");
  EXPECT_EQ(r["stderr"], "Execution error: Failed to execute command");
  // The finished command left no entry behind: a cancel finds nothing.
  LogCapture log;
  // The log capture is created only after the result arrived, so the warning checked below comes
  // from this cancel alone.
  server_.send_text(R"({"type":"cancel_command","payload":{"command_id":")" + kCommandId + R"("}})");
  ASSERT_TRUE(server_.wait_for_type("command_cancelled", 1, 5s));
  end();
  EXPECT_TRUE(log.has(std::string(kWs), "WARN", "Cancel requested for command " + kCommandId + " but it was not running"));
}

TEST_F(Dispatch, TunnelOpenCloseAndTerminalTraffic) {
  LogCapture log;
  connect();
  // Both helpers send raw tunnel frames. Only the first open on an idle slot succeeds, and a close
  // must name the open session's id.
  auto open = [&](const std::string& id) {
    server_.send_text(R"({"type":"tunnel_open","payload":{"session_id":")" + id + R"(","tech_id":")" + kTechId + R"("}})");
  };
  auto close = [&](const std::string& id) {
    server_.send_text(R"({"type":"tunnel_close","payload":{"session_id":")" + id + R"("}})");
  };
  close("t1");  // nothing open
  open("t1");
  open("t1");  // already open, even with the same id
  close("t2");  // another id: the tunnel stays open
  server_.send_text(R"({"type":"tunnel_data","payload":{"channel_id":"c7","data":{"type":"terminal","payload":{"command":"dir"}}}})");
  server_.send_text(R"({"type":"tunnel_data","payload":{"channel_id":"c8","data":{"type":"terminal_output","payload":{"stdout":"x","stderr":"","exit_code":0}}}})");
  close("t1");  // closes, sends nothing
  close("t1");  // nothing open any more
  // Four errors are expected: close with nothing open, duplicate open, close with a wrong id, and
  // close after the real close. One tunnel_data reply comes from the terminal command; the
  // server's terminal_output gets none.
  ASSERT_TRUE(server_.wait_for_type("tunnel_error", 4, 5s));
  ASSERT_TRUE(server_.wait_for_type("tunnel_data", 1, 5s));

  // Only the first open of t1 gets tunnel_ready; the duplicate open gets an error instead.
  EXPECT_EQ(payloads("tunnel_ready").size(), 1u);
  EXPECT_EQ(payloads("tunnel_ready")[0]["session_id"], "t1");
  std::vector<std::string> errors;
  for (const nlohmann::json& p : payloads("tunnel_error")) {
    // Tunnel errors from open and close go out on the channel "system", not on a tunnel channel.
    EXPECT_EQ(p["channel_id"], "system");
    errors.push_back(p["error"]);
  }
  // The errors arrive in the order their frames were sent. This shows the replies keep the order
  // of the requests that caused them.
  EXPECT_EQ(errors, (std::vector<std::string>{"Failed to close tunnel: No active tunnel session",
                                              "Failed to open tunnel: Tunnel session t1 already active",
                                              "Failed to close tunnel: Session ID mismatch: expected t1, got t2",
                                              "Failed to close tunnel: No active tunnel session"}));
  const nlohmann::json data = payloads("tunnel_data")[0];
  EXPECT_EQ(data["channel_id"], "c7");
  EXPECT_EQ(data["data"]["type"], "terminal_output");
  EXPECT_EQ(data["data"]["payload"]["stdout"], "");
  // The terminal command is answered with this fixed stderr text and exit code -1, not with the
  // output of "dir". The test pins that exact reply.
  EXPECT_EQ(data["data"]["payload"]["stderr"], "Terminal execution not yet implemented (Phase 2)");
  EXPECT_EQ(data["data"]["payload"]["exit_code"], -1);
  EXPECT_EQ(payloads("tunnel_data").size(), 1u) << "terminal output from the server gets no reply";
  end();
  EXPECT_TRUE(log.has(std::string(kTunnel), "INFO", "Opening tunnel session: t1 (tech: " + kTechId + ")"));
  // The close reports 0 channels because no channel was ever opened on t1.
  EXPECT_TRUE(log.has(std::string(kTunnel), "INFO", "Closing tunnel session: t1 (0 channels active)"));
  EXPECT_TRUE(log.has(std::string(kWs), "INFO", "Terminal command on channel c7: dir"));
  EXPECT_TRUE(log.has(std::string(kWs), "WARN", "Received TerminalOutput on agent (unexpected)"));
  EXPECT_TRUE(log.has(std::string(kWs), "WARN", "Sent TunnelError on channel system: Failed to close tunnel: No active tunnel session"));
}

TEST_F(Dispatch, OpenTunnelIsForceClosedWhenTheSessionEnds) {
  LogCapture log;
  connect();
  server_.send_text(R"({"type":"tunnel_open","payload":{"session_id":"t9","tech_id":")" + kTechId + R"("}})");
  ASSERT_TRUE(server_.wait_for_type("tunnel_ready", 1, 5s));
  // The session ends with t1 still open. Only the force-close log line shows that the tunnel was
  // shut down with it.
  end();
  EXPECT_TRUE(log.has(std::string(kTunnel), "INFO", "Force closing tunnel session: t9"));
}

TEST_F(Dispatch, ConfigUpdateIsStoredWholeAndABadOneChangesNothing) {
  LogCapture log;
  connect();
  // A valid update that sets just two metrics fields. An interval of 0 hours is accepted as a
  // value, not refused.
  server_.send_text(R"({"type":"config_update","payload":{"metrics":{"interval_seconds":15,"collect_cpu":false},"user_inventory":{"interval_hours":0}}})");
  // A null payload and an empty user_inventory object are the two rejected updates counted below.
  // Neither may touch the stored settings.
  server_.send_text(R"({"type":"config_update","payload":null})");
  server_.send_text(R"({"type":"config_update","payload":{"user_inventory":{}}})");
  // A marker that the three have been handled.
  server_.send_text(R"({"type":"cancel_command","payload":{"command_id":")" + kCommandId + R"("}})");
  ASSERT_TRUE(server_.wait_for_type("command_cancelled", 1, 5s));
  // The stored value is the first update exactly as sent. Fields it did not carry, such as
  // collect_disk, stay unset rather than being filled with defaults.
  protocol::ConfigUpdatePayload stored = read(state_->server_config);
  ASSERT_TRUE(stored.metrics.has_value());
  EXPECT_EQ(stored.metrics->interval_seconds, 15u);
  EXPECT_EQ(stored.metrics->collect_cpu, false);
  EXPECT_FALSE(stored.metrics->collect_disk.has_value());
  ASSERT_TRUE(stored.user_inventory.has_value());
  EXPECT_EQ(stored.user_inventory->interval_hours, 0u);

  // An update that carries only tray replaces the whole stored value, so the metrics from the
  // first update are gone.
  server_.send_text(R"({"type":"config_update","payload":{"tray":{"enabled":true}}})");
  server_.send_text(R"({"type":"cancel_command","payload":{"command_id":")" + kCommandId + R"("}})");
  ASSERT_TRUE(server_.wait_for_type("command_cancelled", 2, 5s));
  stored = read(state_->server_config);
  EXPECT_FALSE(stored.metrics.has_value()) << "a later update replaces the whole value";
  EXPECT_TRUE(stored.tray.has_value());
  end();
  // Compared after end(): the settings in the shared state remain once the session has stopped.
  EXPECT_EQ(read(state_->server_config), stored) << "the live settings outlive the session";
  int applied = 0, rejected = 0;
  for (const std::string& line : log.of(kWs)) {
    // Counts exact log lines: 2 applied (the first update and the tray one) and 2 rejected (null
    // and the empty user_inventory). rfind(…, 0) == 0 matches the prefix only.
    applied += line == "INFO Applied config update from server";
    rejected += line.rfind("WARN Failed to parse ConfigUpdate: ", 0) == 0;
  }
  EXPECT_EQ(applied, 2);
  EXPECT_EQ(rejected, 2);
  EXPECT_TRUE(log.has(std::string(kWs), "DEBUG", "User inventory interval updated to 0h"));
}

TEST_F(Dispatch, UnreadableFrameIsLoggedAndTheSessionGoesOn) {
  LogCapture log;
  connect();
  // An unknown type and text that is not JSON both fail to parse, giving the two parse errors
  // counted below. The binary frame is only warned about.
  server_.send_text(R"({"type":"no_such_type","payload":{}})");
  server_.send_text("not json");
  server_.send_binary("\x01\x02");
  // The error, auth_ack, ack and run_checks frames are handled without any reply to the server;
  // only log lines show them.
  server_.send_text(R"({"type":"error","payload":{"code":"E42","message":"slow down"}})");
  server_.send_text(R"({"type":"auth_ack","payload":{"success":true}})");
  server_.send_text(R"({"type":"ack","payload":{}})");
  server_.send_text(R"({"type":"run_checks"})");
  server_.send_text(R"({"type":"cancel_command","payload":{"command_id":")" + kCommandId + R"("}})");
  ASSERT_TRUE(server_.wait_for_type("command_cancelled", 1, 5s));
  // done_ still pending after every bad or reply-less frame shows none of them ended the session.
  EXPECT_EQ(done_.wait_for(0ms), std::future_status::timeout);
  end();
  int parse_errors = 0;
  for (const std::string& line : log.of(kWs)) parse_errors += line == "ERROR Error handling message: Failed to parse server message";
  EXPECT_EQ(parse_errors, 2);
  EXPECT_TRUE(log.has(std::string(kWs), "WARN", "Received unexpected binary message"));
  EXPECT_TRUE(log.has(std::string(kWs), "ERROR", "Server error: E42 - slow down"));
  // An ack without a message id is logged with "None" in place of the id.
  EXPECT_TRUE(log.has(std::string(kWs), "DEBUG", "Received ack for message: None"));
  EXPECT_TRUE(log.has(std::string(kWs), "DEBUG", "Received RunChecks signal — requesting check configs"));
}

TEST_F(Dispatch, RequestsOfLaterSubsystemsGetTheirFailureForms) {
  connect();
  const std::string id = "2b3c4d5e-6f70-4a8b-9cad-be0f1a2b3c4d";
  // A forced update is answered twice: first the dispatcher's own "starting" report, then
  // "failed".
  server_.send_text(R"({"type":"update","payload":{"update_id":")" + id +
                    R"(","target_version":"0.6.27","download_url":"https://x/y.exe","checksum_sha256":"00","force":true}})");
  server_.send_text(R"({"type":"run_script","payload":{"run_id":")" + id +
                    R"(","shell":"powershell","body":"echo 1","timeout_seconds":5,"args":[],"env_vars":[],"run_as_user":false}})");
  server_.send_text(R"({"type":"user_action","payload":{"action_id":")" + id +
                    R"(","username":"bob","action":{"type":"set_enabled","value":false}}})");
  server_.send_text(R"({"type":"registry_operation","payload":{"operation_id":")" + id +
                    R"(","operation_type":"get_value","path":"HKLM\\SOFTWARE","value_name":"x"}})");
  server_.send_text(R"({"type":"checks_payload","payload":{"checks":[{"check_id":")" + id +
                    R"(","check_type":"ping","name":"gw"}]}})");
  // Each kind is waited for separately, since the answers may interleave across kinds.
  ASSERT_TRUE(server_.wait_for_type("update_result", 2, 5s));
  ASSERT_TRUE(server_.wait_for_type("script_result", 1, 5s));
  ASSERT_TRUE(server_.wait_for_type("user_action_result", 1, 5s));
  ASSERT_TRUE(server_.wait_for_type("registry_result", 1, 5s));
  ASSERT_TRUE(server_.wait_for_type("check_result", 1, 5s));

  const auto updates = payloads("update_result");
  EXPECT_EQ(updates[0]["status"], "starting") << "the dispatcher's own report comes first";
  EXPECT_EQ(updates[0]["old_version"], "0.6.27");
  EXPECT_EQ(updates[1]["status"], "failed");
  EXPECT_EQ(payloads("script_result")[0]["exit_code"], -1);
  EXPECT_EQ(payloads("user_action_result")[0]["success"], false);
  EXPECT_EQ(payloads("registry_result")[0]["success"], false);
  EXPECT_EQ(payloads("check_result")[0]["status"], "failing");
  end();
}

// Binary data is held as its bytes while queued and made text as it goes
// out, in parts: the server must still read one message, whole, with the
// pairs' blanks right across the parts' seams, and what follows intact.
TEST_F(Dispatch, LargeBinaryDataReachesTheServerAsOneWholeMessage) {
  // 600 KiB + 7 = 614,407 bytes. As text that becomes 3 characters per byte minus the first space:
  // 1,843,221 − 1 = 1,843,220 characters, far larger than one part.
  std::string big(600 * 1024 + 7, '\0');
  // Each byte is computed from its index, so a part that is dropped, repeated or out of place
  // changes the text and fails the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  std::string big_text;
  // Reference text: two uppercase hex digits per byte, one space between pairs and none before the
  // first. "00 1F A0" is the three-byte case.
  for (std::size_t i = 0; i < big.size(); ++i)
    big_text += fmt::format("{}{:02X}", i == 0 ? "" : " ", static_cast<unsigned char>(big[i]));

  // Returns five values. The big one appears twice, there is an empty one, and a plain string
  // holds quotes that must come out escaped in the JSON.
  actions().run_registry_operation = [&](protocol::Uuid id, std::string, std::string, std::optional<std::string>)
      -> boost::asio::awaitable<protocol::RegistryResultPayload> {
    protocol::RegistryResultPayload result;
    result.operation_id = id;
    result.success = true;
    result.values = std::vector<protocol::RegistryValueEntry>{
        {"small", "REG_BINARY", protocol::DataText::hex_of(std::string("\x00\x1F\xA0", 3))},
        {"big", "REG_BINARY", protocol::DataText::hex_of(big)},
        {"empty", "REG_BINARY", protocol::DataText::hex_of("")},
        {"again", "REG_BINARY", protocol::DataText::hex_of(big)},
        {"text", "REG_SZ", "a \"quoted\" text"},
    };
    co_return result;
  };
  connect();
  const std::string id = "2b3c4d5e-6f70-4a8b-9cad-be0f1a2b3c4d";
  server_.send_text(R"({"type":"registry_operation","payload":{"operation_id":")" + id +
                    R"(","operation_type":"enumerate_values","path":"HKLM\\SOFTWARE\\Big"}})");
  // The wait is longer than usual because this single message is nearly 4 MB of text.
  ASSERT_TRUE(server_.wait_for_type("registry_result", 1, 10s));
  // Sent after the large result: its answer arriving whole shows the connection still reads
  // correctly past the large message.
  server_.send_text(R"({"type":"cancel_command","payload":{"command_id":")" + kCommandId + R"("}})");
  ASSERT_TRUE(server_.wait_for_type("command_cancelled", 1, 10s));
  end();

  const nlohmann::json values = payloads("registry_result")[0]["values"];
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0]["data_text"], "00 1F A0");
  // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch prints a short note instead of two
  // strings of nearly 2 MB.
  EXPECT_TRUE(values[1]["data_text"] == big_text) << "the large value's text differs";
  EXPECT_EQ(values[2]["data_text"], "");
  EXPECT_TRUE(values[3]["data_text"] == big_text) << "the second large value's text differs";
  EXPECT_EQ(values[4], nlohmann::json({{"name", "text"}, {"value_type", "REG_SZ"}, {"data_text", "a \"quoted\" text"}}));
  EXPECT_EQ(payloads("command_cancelled")[0]["command_id"], kCommandId);
}

// A burst of requests of one kind runs a bounded number at once; the rest
// wait in the order of the requests and all are answered.
TEST_F(Dispatch, RequestsOfOneKindBeyondTheLimitWaitInOrderAndAllAreServed) {
  // Three more requests than the per-kind limit, so exactly three must wait for a free place.
  constexpr int kLimit = static_cast<int>(transport::RequestTaskLimits::kPerKind);
  constexpr int kRequests = kLimit + 3;
  std::mutex mutex;
  std::vector<int> started;  // the scripts' bodies, in the order they started
  std::set<int> released;
  actions().execute_script = [&](std::string, std::string body, std::vector<std::string>, std::vector<std::string>,
                                 std::uint64_t) -> boost::asio::awaitable<ScriptOutcome> {
    // The body is the request's index, read back so each script knows which release to wait for.
    const int n = std::stoi(body);
    {
      std::lock_guard<std::mutex> hold(mutex);
      started.push_back(n);
    }
    // Waits on a 2 ms timer on the session's executor instead of sleeping the thread, so other
    // work on that executor keeps running while scripts are held.
    boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        if (released.count(n) != 0) break;
      }
      poll.expires_after(2ms);
      co_await poll.async_wait(boost::asio::use_awaitable);
    }
    // stdout echoes the body, which lets the end of the test check that every request got its own
    // answer.
    co_return ScriptOutcome{body, "", 1, 0};
  };
  auto count_started = [&] {
    std::lock_guard<std::mutex> hold(mutex);
    return started.size();
  };
  // Succeeds only when exactly n scripts have started within 30 s. One extra start makes it return
  // false.
  auto wait_started = [&](std::size_t n) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (count_started() < n && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
    return count_started() == n;
  };
  server_.set_ack_heartbeats(true);
  connect();
  for (int i = 0; i < kRequests; ++i)
    server_.send_text(fmt::format(R"({{"type":"run_script","payload":{{"run_id":"00000000-0000-4000-8000-{:012}",)"
                                  R"("shell":"powershell","body":"{}","timeout_seconds":5,"args":[],"env_vars":[],)"
                                  R"("run_as_user":false}}}})",
                                  i, i));
  ASSERT_TRUE(wait_started(kLimit));
  // After the limit is reached, 100 ms gives a script admitted past the limit time to show up in
  // started.
  std::this_thread::sleep_for(100ms);  // time for a wrongly admitted script to show
  EXPECT_EQ(count_started(), static_cast<std::size_t>(kLimit));

  // Each finished script lets the next one in line start, in request order.
  for (int i = 0; i < 3; ++i) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      // Releasing script i frees one place. The next start must be index kLimit + i: releasing 0
      // starts kLimit, releasing 1 starts kLimit + 1.
      released.insert(i);
    }
    ASSERT_TRUE(wait_started(kLimit + i + 1));
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(started.back(), kLimit + i);
  }
  {
    std::lock_guard<std::mutex> hold(mutex);
    // Releases every index, including the ones not yet started, so each finishes as soon as it
    // starts.
    for (int i = 0; i < kRequests; ++i) released.insert(i);
  }
  ASSERT_TRUE(server_.wait_for_type("script_result", kRequests, 30s));
  std::set<std::string> answered;
  // The set removes duplicates. Its size equalling kRequests shows no answer was missing or
  // repeated.
  for (const nlohmann::json& p : payloads("script_result")) answered.insert(p["stdout"].get<std::string>());
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kRequests)) << "none dropped";
  end();
}

// Commands beyond the limit wait for a place. A cancel reaches a waiting
// command, which then never runs; the end of the session refuses the rest,
// which never start, however the running ones end afterwards.
TEST_F(Dispatch, WaitingCommandsNeverStartOnceCancelledOrOnceTheirSessionHasEnded) {
  constexpr int kLimit = static_cast<int>(transport::RequestTaskLimits::kPerKind);
  // Six commands past the limit: one is cancelled while waiting, and the other five are refused
  // when the session ends.
  constexpr int kCommands = kLimit + 6;
  std::mutex mutex;
  std::set<std::string> started;
  bool released = false;
  int finished = 0;
  actions().execute_command = [&](protocol::CommandPayload c) -> boost::asio::awaitable<protocol::CommandResultPayload> {
    {
      std::lock_guard<std::mutex> hold(mutex);
      started.insert(c.id.to_string());
    }
    boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        if (released) break;
      }
      poll.expires_after(2ms);
      co_await poll.async_wait(boost::asio::use_awaitable);
    }
    {
      std::lock_guard<std::mutex> hold(mutex);
      ++finished;
    }
    co_return protocol::CommandResultPayload{c.id, 0, "done", "", 0};
  };
  // The predicate runs under the mutex, so it can read started and finished directly.
  auto wait_for = [&](auto predicate) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        if (predicate()) return true;
      }
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(2ms);
    }
  };
  auto id_of = [](int i) { return fmt::format("00000000-0000-4000-8000-{:012}", i); };
  LogCapture log;
  server_.set_ack_heartbeats(true);
  connect();
  for (int i = 0; i < kCommands; ++i) server_.send_text(command_frame(id_of(i)));
  ASSERT_TRUE(wait_for([&] { return started.size() == static_cast<std::size_t>(kLimit); }));

  // Index kLimit is the first command that has to wait for a place.
  const std::string waiting = id_of(kLimit);
  server_.send_text(R"({"type":"cancel_command","payload":{"command_id":")" + waiting + R"("}})");
  ASSERT_TRUE(server_.wait_for_type("command_cancelled", 1, 10s));
  // A waiting command is aborted like a running one, with the same log line.
  EXPECT_TRUE(log.has(std::string(kWs), "INFO", "Aborted command " + waiting));

  // Dropping the connection ends the session. done_ then resolves, which shows the session
  // finishes even with commands still running.
  ASSERT_TRUE(server_.drop());
  ASSERT_TRUE(wait_result(done_, 10s).has_value());
  // The running commands outlive their session and end now.
  {
    std::lock_guard<std::mutex> hold(mutex);
    // The running commands are released only after the session ended. Their finishing frees
    // places, and no waiting command may take them.
    released = true;
  }
  ASSERT_TRUE(wait_for([&] { return finished >= kLimit; }));
  // 200 ms for a waiting command that was wrongly admitted after the releases to show up in
  // started.
  std::this_thread::sleep_for(200ms);  // time for a wrongly admitted command to show
  std::lock_guard<std::mutex> hold(mutex);
  EXPECT_EQ(started.size(), static_cast<std::size_t>(kLimit));
  // Checks every index from kLimit on, the cancelled one included.
  for (int i = kLimit; i < kCommands; ++i) EXPECT_EQ(started.count(id_of(i)), 0u) << "command " << i << " started";
}

// Inline replies must not wait for room in the queue: the loop that would
// make room is the one running the dispatcher.
TEST_F(Dispatch, InlineRepliesNeverWaitOnAFullQueue) {
  // The queue is bounded at one message and filled below, so any reply that waited for room would
  // never finish.
  auto queue = std::make_shared<transport::OutboundQueue>(1);
  protocol::AgentMessage filler = protocol::AgentMessage::Heartbeat{};
  ASSERT_EQ(queue->try_push(filler), transport::PushResult::Sent);
  // Replies that find the queue full collect here instead of waiting. The test reads them back
  // afterwards.
  std::deque<transport::OutboundFrame> deferred;
  transport::DeferringReplies replies(*queue, deferred);
  const transport::OutboundSender sender(queue);
  tunnel::TunnelSlot slot;
  auto state = make_state("ws://127.0.0.1:9/ws");
  auto interval = std::make_shared<std::atomic<std::uint64_t>>(24);
  auto actions_ptr = std::make_shared<const transport::SessionActions>(actions());
  const std::vector<std::string> frames = {
      R"({"type":"cancel_command","payload":{"command_id":")" + kCommandId + R"("}})",
      R"({"type":"tunnel_open","payload":{"session_id":"t1","tech_id":")" + kTechId + R"("}})",
      R"({"type":"tunnel_data","payload":{"channel_id":"c","data":{"type":"terminal","payload":{"command":"x"}}}})",
  };
  transport::RequestTaskLimits limits;
  // Each frame is handled with a fresh context that shares the same slot, state and replies, so
  // the tunnel opened by the second frame is still open for the third.
  for (const std::string& text : frames) {
    transport::SessionContext ctx{text,     sender,      replies, slot, std::make_shared<commands::RunningCommands>(),
                                  state,    interval,    actions_ptr, runtime().executor(), limits};
    // Runs the handler on another thread and waits at most 2 s, so a reply stuck on the full queue
    // fails the test instead of hanging it.
    auto handled = std::async(std::launch::async, [&] {
      return runtime().block_on(transport::handle_server_message(ctx));
    });
    ASSERT_EQ(handled.wait_for(2s), std::future_status::ready) << text;
    EXPECT_TRUE(handled.get().ok());
  }
  // All three replies were deferred in frame order because the queue never had room.
  ASSERT_EQ(deferred.size(), 3u);
  EXPECT_EQ(FakeServer::type_of(deferred[0].text->joined()), "command_cancelled");
  EXPECT_EQ(FakeServer::type_of(deferred[1].text->joined()), "tunnel_ready");
  EXPECT_EQ(FakeServer::type_of(deferred[2].text->joined()), "tunnel_data");

  queue->close();
  deferred.clear();
  // Once the queue is closed, a reply cannot be queued or kept and is reported as Lost.
  EXPECT_EQ(replies.reply(protocol::AgentMessage::Heartbeat{}), transport::ReplyOutcome::Lost);
}

}  // namespace
}  // namespace kestrum::test
