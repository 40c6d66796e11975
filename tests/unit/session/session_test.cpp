// The WebSocket session in process against the fake server: connection,
// authentication, the loop's events and its end, with timings in
// milliseconds.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>

#include "log_capture.h"
#include "platform/blocking.h"
#include "recording_sink.h"
#include "session_fixture.h"

namespace kestrum::test {
namespace {

// Log target under which every session line checked in this file is filed; `log.has` matches
// target, level and the exact text together.
constexpr std::string_view kWs = "kestrum_agent::transport::websocket";

// Reads the file in binary mode so the bytes are compared exactly as written, with no newline
// translation; an agent id with a trailing newline would fail the comparison.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives TEST_F both the session helpers (make_state, start, wait_result, read, options) and
// gtest's Test.
class Session : public SessionFixture, public ::testing::Test {};

TEST_F(Session, AuthenticatesReportsTheNetworkFirstThenHeartbeats) {
  FakeServer server;
  auto state = make_state(server.ws_url(), "secret-key");
  LogCapture log;
  auto done = start(state, options());

  // Waiting for the second heartbeat means auth, network_state and two heartbeats have all
  // arrived, which is why the size check can demand at least three types.
  ASSERT_TRUE(server.wait_for_type("heartbeat", 2, 5s));
  const std::vector<ReceivedFrame> frames = server.frames();
  const std::vector<std::string> types = types_of(frames);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], "auth");
  EXPECT_EQ(types[1], "network_state") << "the first report after auth, before any task's";

  // frames[0] is the auth message; its payload is checked key by key against the values the state
  // and options were built with.
  const nlohmann::json auth = json_of(frames[0]);
  const nlohmann::json& p = auth["payload"];
  EXPECT_EQ(p["api_key"], "secret-key");
  EXPECT_EQ(p["device_id"], "device-under-test");
  EXPECT_EQ(p["os_type"], "windows");
  EXPECT_EQ(p["agent_version"], "0.6.27");
  EXPECT_EQ(p["architecture"], "amd64");
  EXPECT_TRUE(p["hostname"].is_string() && !p["hostname"].get<std::string>().empty());
  EXPECT_TRUE(p["os_version"].is_string());
  // No pending update was loaded in this test, so these keys must be absent rather than present as
  // null.
  EXPECT_FALSE(p.contains("previous_version")) << "absent optional keys are left out";
  EXPECT_FALSE(p.contains("pending_update_id"));

  const nlohmann::json network = json_of(server.texts_of_type("network_state")[0]);
  EXPECT_EQ(network["payload"]["state_hash"], fixed_network_state().state_hash);

  // After the report the session has set `connected` and stored the agent id the fake server
  // handed out, and has also written that id to agent-id.txt in the data directory, byte for byte.
  EXPECT_TRUE(read(state->connected));
  ASSERT_TRUE(read(state->agent_id).has_value());
  EXPECT_EQ(read(state->agent_id)->to_string(), server.agent_id());
  EXPECT_EQ(read_text(data_dir() / "agent-id.txt"), server.agent_id());

  // A server close with code 1000 is what ends this session, so the result is OK and `connected`
  // drops back to false.
  ASSERT_TRUE(server.close(1000, "bye"));
  const std::optional<Status> result = wait_result(done, 5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok()) << "a close frame ends the session with success";
  EXPECT_FALSE(read(state->connected));
  // Log texts are matched in full: the close line, for example, embeds the code 1000 and the
  // reason "bye" sent above.
  EXPECT_TRUE(log.has(std::string(kWs), "INFO", "Connecting to " + server.ws_url()));
  EXPECT_TRUE(log.has(std::string(kWs), "INFO", "WebSocket connected (HTTP status: 101 Switching Protocols)"));
  EXPECT_TRUE(log.has(std::string(kWs), "INFO", "Authentication successful, agent_id: Some(" + server.agent_id() + ")"));
  EXPECT_TRUE(log.has(std::string(kWs), "INFO", "Sending initial network state (1 interfaces)"));
  EXPECT_TRUE(log.has(std::string(kWs), "INFO", "Server closed connection: Some(CloseFrame { code: 1000, reason: \"bye\" })"));
  EXPECT_TRUE(log.has(std::string(kWs), "DEBUG", "Sent heartbeat"));
}

TEST_F(Session, HandshakeCarriesOnlyItsOwnHeaders) {
  FakeServer server;
  auto done = start(make_state(server.ws_url()), options());
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 5s));
  const std::vector<Handshake> handshakes = server.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].target, "/ws");
  std::vector<std::string> names;
  // Header names are lowercased because HTTP header names are case-insensitive, and then sorted so
  // the check does not depend on the order they were sent in. The expected list holds exactly five
  // names, so any additional header fails the test.
  for (const auto& [name, value] : handshakes[0].headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(lower);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version",
                                             "upgrade"}));
  // Closing and then waiting lets the session end before the FakeServer is destroyed at scope
  // exit.
  server.close();
  wait_result(done, 5s);
}

TEST_F(Session, SilenceEndsTheSessionAfterTheLimitDespiteHeartbeats) {
  FakeServer server;
  auto opts = options();
  opts.timings.silence_limit = 400ms;
  LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  // The clock starts before `start`, so `elapsed` bounds the session's whole lifetime. If it is at
  // least 400 ms, the session did not end before its silence limit.
  auto done = start(make_state(server.ws_url()), opts);
  const std::optional<Status> result = wait_result(done, 5s);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message(), "Connection timeout: no server activity");
  EXPECT_GE(elapsed, 400ms);
  // Two or more heartbeats went out during the silent period and still did not keep the session
  // alive: only traffic from the server resets the silence timer.
  EXPECT_GE(server.texts_of_type("heartbeat").size(), 2u) << "heartbeats do not count as server activity";
  EXPECT_TRUE(log.contains("connection appears dead, reconnecting"));
}

TEST_F(Session, ServerActivityKeepsTheSessionAliveAndPingsAreAnsweredWithTheirPayload) {
  FakeServer server;
  auto opts = options();
  opts.timings.silence_limit = 400ms;
  auto done = start(make_state(server.ws_url()), opts);
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 5s));
  // Six pings 150 ms apart, each gap shorter than the 400 ms limit, keep resetting the silence
  // timer for about 900 ms in total.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(server.send_ping("p" + std::to_string(i)));
  }
  // `wait_for(0ms)` polls without blocking; `timeout` means the session is still running.
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout) << "pings for 900 ms kept a 400 ms limit away";
  // Each ping must be answered by a pong carrying the same payload; waiting for "p5" checks the
  // last one.
  ASSERT_TRUE(server.wait_until(
      [](const std::vector<ReceivedFrame>& frames) {
        return std::any_of(frames.begin(), frames.end(),
                           [](const ReceivedFrame& f) { return f.kind == FrameKind::Pong && f.data == "p5"; });
      },
      2s));
  // Once the pings stop, the 400 ms limit ends the session with the usual timeout message, well
  // inside 3 s.
  const std::optional<Status> result = wait_result(done, 3s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error().message(), "Connection timeout: no server activity");
}

TEST_F(Session, DroppedConnectionEndsTheSessionAtOnce) {
  FakeServer server;
  auto opts = options();
  // With a 30 s silence limit, only the dropped stream can end the session inside the 2 s bound
  // checked below.
  opts.timings.silence_limit = 30s;
  auto state = make_state(server.ws_url());
  auto done = start(state, opts);
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 5s));
  const auto dropped = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.drop());
  const std::optional<Status> result = wait_result(done, 5s);
  ASSERT_TRUE(result.has_value()) << "the end of the stream does not wait for the silence limit";
  EXPECT_FALSE(result->ok());
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 2s);
  EXPECT_FALSE(read(state->connected));
}

// Slow blocking work (a few dozen large registry walks, say) holds every
// thread of the blocking pool: the memory given back after a large message
// must not make the session wait behind it. The cancel that follows a large
// result is answered while all of that work is still held.
TEST_F(Session, LargeMessageDoesNotMakeTheLoopWaitForTheBlockingPool) {
  FakeServer server;
  const std::string id = "0b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d";
  // The command handler returns a 1 MiB (1024 * 1024 byte) stdout, so the command_result the
  // session sends is a large message.
  actions().execute_command = [](protocol::CommandPayload c) -> boost::asio::awaitable<protocol::CommandResultPayload> {
    co_return protocol::CommandResultPayload{c.id, 0, std::string(1024 * 1024, 'x'), "", 0};
  };
  auto done = start(make_state(server.ws_url()), options());
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 5s));

  // Every posted job waits on `released`. The destructor sets the promise, so the jobs are freed
  // at scope exit even if an assertion returns early. `ended` counts the jobs that finished.
  struct HeldPool {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);
    ~HeldPool() { release.set_value(); }
  } pool;
  for (int i = 0; i < 64; ++i)
    boost::asio::post(platform::blocking_executor(), [released = pool.released, ended = pool.ended] {
      released.wait();
      ++*ended;
    });

  // The cancel below reuses this id, so the session can match the cancel to this command.
  server.send_text(R"({"type":"command","payload":{"id":")" + id +
                   R"(","command_type":"power_shell","command":"big","elevated":false,"context":"system"}})");
  ASSERT_TRUE(server.wait_for_type("command_result", 1, 10s));
  const auto asked = std::chrono::steady_clock::now();
  server.send_text(R"({"type":"cancel_command","payload":{"command_id":")" + id + R"("}})");
  // The held jobs are released only at scope exit. A loop that waited behind them would never
  // answer, and this 30 s bound turns that case into a failure instead of a hang.
  ASSERT_TRUE(server.wait_for_type("command_cancelled", 1, 30s)) << "the loop waits behind the blocking pool";
  // Records the cancel latency in milliseconds as a property in gtest's XML output.
  RecordProperty("cancel_answered_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - asked).count()));
  // Zero finished jobs proves the cancel was answered while all 64 were still held.
  EXPECT_EQ(*pool.ended, 0) << "answered while every blocking job was still held";
  server.close();
  wait_result(done, 5s);
}

TEST_F(Session, ConnectionFailureIsReportedWithItsCause) {
  // A port that was free a moment ago.
  std::string url;
  {
    // The server binds a port and is destroyed at the end of this scope, so the connection attempt
    // below is refused.
    FakeServer gone;
    url = gone.ws_url();
  }
  auto done = start(make_state(url), options());
  const std::optional<Status> result = wait_result(done, 5s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  // The error chain runs from the outer context to the cause: exactly two entries, the session's
  // message first, then the socket error.
  const std::vector<std::string> chain = result->error().chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "Failed to connect to WebSocket server");
  EXPECT_EQ(chain[1], "Connection refused");

  // An http scheme with a host under the reserved .invalid domain also fails, with the same outer
  // message.
  auto bad = start(make_state("http://example.invalid/ws"), options());
  const std::optional<Status> bad_result = wait_result(bad, 5s);
  ASSERT_TRUE(bad_result.has_value());
  EXPECT_EQ(bad_result->error().message(), "Failed to connect to WebSocket server");
}

// One scripted auth exchange. A non-null `error` means the session ends during authentication with
// that message. A null one means it reaches its loop unauthenticated, and `loop_end` gives that
// loop's final message.
struct AuthCase {
  const char* what;
  std::vector<std::string> replies;  // the server's answer to auth
  const char* error;                 // nullptr: the session goes on into its loop
  // How the loop of an unauthenticated session ends.
  const char* loop_end = "Connection timeout: no server activity";
};

class SessionAuth : public Session, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(SessionAuth, OutcomeOfTheFirstReply) {
  const AuthCase& c = GetParam();
  FakeServer server;
  // The server replies to auth with these frames, in order. An empty list sends nothing, so the
  // 300 ms auth timeout fires.
  server.on_auth([&c](const std::string&) { return c.replies; });
  auto opts = options();
  // A short auth timeout and a 600 ms silence limit make every case end well within the 5 s wait.
  opts.timings.auth_timeout = 300ms;
  opts.timings.silence_limit = 600ms;
  auto state = make_state(server.ws_url());
  auto done = start(state, opts);
  const std::optional<Status> result = wait_result(done, 5s);
  ASSERT_TRUE(result.has_value()) << c.what;
  if (c.error != nullptr) {
    ASSERT_FALSE(result->ok()) << c.what;
    EXPECT_EQ(result->error().message(), c.error) << c.what;
    // The agent sent nothing after the failed auth: the only frame type the server saw is "auth".
    EXPECT_EQ(types_of(server.frames()), std::vector<std::string>{"auth"}) << c.what << ": no task, no report";
  } else {
    // Unauthenticated: no network_state, no agent id, and the loop ends it.
    ASSERT_FALSE(result->ok()) << c.what;
    EXPECT_EQ(result->error().message(), c.loop_end) << c.what;
    EXPECT_TRUE(server.texts_of_type("network_state").empty()) << c.what;
    EXPECT_FALSE(read(state->agent_id).has_value()) << c.what;
  }
  EXPECT_FALSE(read(state->connected)) << c.what;
}

// In "another message first", a request that arrives before the ack leaves the session
// unauthenticated, even though a successful ack follows. A close frame as the reply ends the loop
// with its own message.
INSTANTIATE_TEST_SUITE_P(
    Replies, SessionAuth,
    ::testing::Values(
        AuthCase{"rejected", {auth_ack_frame(false, std::nullopt, "bad key")}, "Authentication failed: bad key"},
        AuthCase{"rejected without reason", {auth_ack_frame(false, std::nullopt)}, "Authentication failed: Unknown error"},
        AuthCase{"no reply", {}, "Authentication timeout"},
        AuthCase{"server error", {R"({"type":"error","payload":{"code":"E1","message":"nope"}})"}, "Server error: E1 - nope"},
        AuthCase{"not a message", {R"({"type":"bogus","payload":{}})"}, "Failed to parse auth response"},
        AuthCase{"another message first", {R"({"type":"request_inventory"})", auth_ack_frame(true, "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b")}, nullptr},
        AuthCase{"close frame", {FakeServer::kCloseReply}, nullptr, "Connection already closed by the server"}));

TEST_F(Session, AuthAckWithoutAgentIdClearsTheStoredIdAndWritesNoFile) {
  FakeServer server;
  server.on_auth([](const std::string&) { return std::vector<std::string>{auth_ack_frame(true, std::nullopt)}; });
  auto state = make_state(server.ws_url());
  // `block_on` runs the coroutine to completion before the session starts, so the stored id is
  // already in place. The shared_ptr is passed by value so the coroutine frame keeps the state
  // alive.
  runtime().block_on([](std::shared_ptr<AgentState> s) -> boost::asio::awaitable<int> {
    auto id = co_await s->agent_id.write();
    *id = protocol::Uuid::parse("11111111-2222-4333-8444-555555555555").value();
    co_return 0;
  }(state));
  auto done = start(state, options());
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 5s));
  EXPECT_TRUE(read(state->connected));
  // An ack with success but no agent_id clears the id that was stored beforehand, and no
  // agent-id.txt is written.
  EXPECT_FALSE(read(state->agent_id).has_value());
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "agent-id.txt"));
  server.close();
  wait_result(done, 5s);
}

TEST_F(Session, AuthenticationTellsTrayClientsAndCleansUpAConfirmedUpdate) {
  FakeServer server;
  // The ack confirms the same update id that `load_pending_update` returns below, so rollback
  // cleanup runs exactly once.
  server.on_auth([&server](const std::string&) {
    return std::vector<std::string>{R"({"type":"auth_ack","payload":{"success":true,"agent_id":")" +
                                    server.agent_id() +
                                    R"(","update_confirmed":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"}})"};
  });
  std::atomic<int> cleanups{0};
  actions().cleanup_rollback_artifacts = [&cleanups](protocol::Uuid) -> boost::asio::awaitable<void> {
    ++cleanups;
    co_return;
  };
  actions().load_pending_update = []() -> boost::asio::awaitable<std::optional<updater::PendingUpdateInfo>> {
    co_return updater::PendingUpdateInfo{protocol::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee").value(),
                                         "0.6.26", "0.6.27"};
  };
  auto state = make_state(server.ws_url());
  // Two tray subscribers: the second is built to act as a client that has gone. After
  // authentication the first has received a single `true`, and the second has been dropped from
  // the subscriber list.
  auto live = std::make_shared<test::RecordingSink>(false);
  auto gone = std::make_shared<test::RecordingSink>(true);
  runtime().block_on([](std::shared_ptr<AgentState> s, StatusSender a, StatusSender b) -> boost::asio::awaitable<int> {
    auto subscribers = co_await s->status_subscribers.write();
    subscribers->push_back(a);
    subscribers->push_back(b);
    co_return 0;
  }(state, live, gone));
  LogCapture log;
  auto done = start(state, options());
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 5s));
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(live->values, std::vector<bool>{true});
  EXPECT_EQ(read(state->status_subscribers).size(), 1u) << "a client that has gone is removed";
  server.close();
  wait_result(done, 5s);
  // After the close, `live` still holds only `true`: the session sends no `false` when it ends.
  EXPECT_EQ(live->values, std::vector<bool>{true}) << "the session itself does not report its end";
  EXPECT_TRUE(log.has(std::string(kWs), "INFO", "Server confirmed update success — cleaning up rollback artifacts"));
}

TEST_F(Session, OnlyTheConfirmationOfTheReportedUpdateRemovesTheSafetyNet) {
  const std::string reported = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  // Cleanup runs only when a pending update was loaded and the ack's update_confirmed equals its
  // id. A different id, or no loaded update, leaves the count at 0.
  struct Case {
    const char* what;
    bool report_pending;
    std::string confirmed;
    int cleanups;
  } cases[] = {
      {"the reported id", true, reported, 1},
      {"another id", true, "11111111-2222-4333-8444-555555555555", 0},
      {"nothing reported", false, reported, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    // Captures `c` by reference; this holds because the server and the session both end within
    // this iteration.
    server.on_auth([&](const std::string&) {
      return std::vector<std::string>{R"({"type":"auth_ack","payload":{"success":true,"update_confirmed":")" +
                                      c.confirmed + R"("}})"};
    });
    std::atomic<int> cleanups{0};
    actions().cleanup_rollback_artifacts = [&cleanups](protocol::Uuid) -> boost::asio::awaitable<void> {
      ++cleanups;
      co_return;
    };
    actions().load_pending_update =
        [&c, &reported]() -> boost::asio::awaitable<std::optional<updater::PendingUpdateInfo>> {
      if (!c.report_pending) co_return std::nullopt;
      co_return updater::PendingUpdateInfo{protocol::Uuid::parse(reported).value(), "0.6.26", "0.6.28"};
    };
    auto done = start(make_state(server.ws_url()), options());
    ASSERT_TRUE(server.wait_for_type("network_state", 1, 5s));
    EXPECT_EQ(cleanups, c.cleanups);
    server.close();
    wait_result(done, 5s);
  }
}

TEST_F(Session, HostnameOverrideIsSentEvenWhenEmpty) {
  FakeServer server;
  // The third argument is a hostname override. An empty override is sent as "" instead of being
  // replaced by the machine's hostname.
  auto done = start(make_state(server.ws_url(), "k", ""), options());
  ASSERT_TRUE(server.wait_for_type("auth", 1, 5s));
  EXPECT_EQ(json_of(server.texts_of_type("auth")[0])["payload"]["hostname"], "");
  server.close();
  wait_result(done, 5s);
}

TEST_F(Session, PendingUpdateIsReportedInAuth) {
  FakeServer server;
  actions().load_pending_update = []() -> boost::asio::awaitable<std::optional<updater::PendingUpdateInfo>> {
    co_return updater::PendingUpdateInfo{protocol::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee").value(),
                                         "0.6.26", "0.6.27"};
  };
  auto done = start(make_state(server.ws_url()), options());
  ASSERT_TRUE(server.wait_for_type("auth", 1, 5s));
  const nlohmann::json p = json_of(server.texts_of_type("auth")[0])["payload"];
  // Both keys come from the loaded PendingUpdateInfo; its target version "0.6.27" does not appear
  // among these auth keys.
  EXPECT_EQ(p["previous_version"], "0.6.26");
  EXPECT_EQ(p["pending_update_id"], "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  server.close();
  wait_result(done, 5s);
}

TEST_F(Session, TlsIsAcceptedWithTheTrustedCaAndRefusedOtherwise) {
  FakeServer trusted({.tls = true});
  // The first session succeeds with `options()` as given, so the default TLS options already trust
  // this server.
  auto ok = start(make_state(trusted.ws_url()), options());
  ASSERT_TRUE(trusted.wait_for_type("network_state", 1, 5s));
  trusted.close();
  // `value_or` turns a session that never ended into a failed Status instead of dereferencing an
  // empty optional.
  const Status accepted = wait_result(ok, 5s).value_or(Error("none"));
  ASSERT_TRUE(accepted.ok()) << accepted.error().report();

  struct Case {
    const char* what;
    std::string url;
    std::vector<std::filesystem::path> cas;
  } cases[] = {
      {"CA not trusted", trusted.ws_url(), {}},
      {"name differs", "wss://127.0.0.1:" + std::to_string(trusted.port()) + "/ws", {shared_test_ca().cert_file}},
  };
  for (const Case& c : cases) {
    auto opts = options();
    opts.tls.extra_ca_files = c.cas;
    auto refused = start(make_state(c.url), opts);
    const std::optional<Status> result = wait_result(refused, 5s);
    ASSERT_TRUE(result.has_value()) << c.what;
    ASSERT_FALSE(result->ok()) << c.what;
    EXPECT_EQ(result->error().message(), "Failed to connect to WebSocket server") << c.what;
    EXPECT_NE(result->error().report().find("certificate verify failed"), std::string::npos)
        << c.what << ": " << result->error().report();
  }
  // Only the first, trusted attempt reached the server's connection count; both refused attempts
  // failed during TLS.
  EXPECT_EQ(trusted.connections(), 1) << "no refused attempt reached the WebSocket handshake";
}

}  // namespace
}  // namespace kestrum::test
