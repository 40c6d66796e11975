// The session under the console reconnect loop: silence past the limit, a
// dropped connection and a close frame each end a session, and the loop
// connects again after its back-off pause.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>

#include "log_capture.h"
#include "entry/run.h"
#include "session_fixture.h"
#include "session/ws_url.h"

namespace kestrum::test {
namespace {

class SessionReconnect : public SessionFixture, public ::testing::Test {};

TEST_F(SessionReconnect, SilenceDropAndCloseEachLeadToAReconnectAfterTheBackOff) {
  FakeServer server;
  auto state = make_state(server.ws_url());
  transport::SessionOptions session_options = options();
  session_options.timings.silence_limit = 300ms;
  ReconnectOptions reconnect;
  reconnect.timings = session_options.timings;  // back-off steps of 10 ms: pauses of 10 to 50 ms at first
  reconnect.session = [session_options](std::shared_ptr<AgentState> s) {
    return transport::run_websocket_session(std::move(s), session_options);
  };
  LogCapture log;
  boost::asio::co_spawn(runtime().context(), console_reconnect_loop(state, reconnect), boost::asio::detached);

  // 1: silent server; the session times out.
  ASSERT_TRUE(server.wait_for_connections(2, 5s));
  // 2: dropped.
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 5s, 2));
  ASSERT_TRUE(server.drop());
  ASSERT_TRUE(server.wait_for_connections(3, 5s));
  // 3: closed with a close frame.
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 5s, 3));
  ASSERT_TRUE(server.close(1000, "maintenance"));
  ASSERT_TRUE(server.wait_for_connections(4, 5s));
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 5s, 4));

  // Each new connection came after a pause, never at once.
  const std::vector<ReceivedFrame> frames = server.frames();
  for (int c = 2; c <= 4; ++c) {
    std::chrono::steady_clock::time_point last_of_previous{}, first_of_this{};
    for (const ReceivedFrame& f : frames) {
      if (f.connection == c - 1) last_of_previous = f.at;
      if (f.connection == c && first_of_this == std::chrono::steady_clock::time_point{}) first_of_this = f.at;
    }
    EXPECT_GE(first_of_this - last_of_previous, 10ms) << "connection " << c;
  }
  server.close();
  std::this_thread::sleep_for(50ms);
  const std::vector<std::string> lines = log.of("kestrum_agent");
  auto has = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
  EXPECT_TRUE(has("ERROR WebSocket error: Connection timeout: no server activity"));
  EXPECT_TRUE(has("WARN WebSocket connection closed normally, reconnecting..."));
  int reconnecting = 0;
  for (const std::string& l : lines) reconnecting += l.rfind("WARN Reconnecting in ", 0) == 0;
  EXPECT_GE(reconnecting, 3);
}

// A server process that hangs after auth_ack keeps its connection open but
// reads nothing, while frames it had queued still arrive: the agent's replies
// fill the socket and the write under way never finishes. The write's bound
// ends the session all the same, and the loop connects again.
class StalledServer : public SessionReconnect {
 protected:
  void expect_left_for_a_new_connection(FakeServer& server) {
    auto state = make_state(server.ws_url());
    transport::SessionOptions session_options = options();
    session_options.timings.silence_limit = 1s;
    ReconnectOptions reconnect;
    reconnect.timings = session_options.timings;
    reconnect.session = [session_options](std::shared_ptr<AgentState> s) {
      return transport::run_websocket_session(std::move(s), session_options);
    };
    LogCapture log("warn");
    boost::asio::co_spawn(runtime().context(), console_reconnect_loop(state, reconnect), boost::asio::detached);

    ASSERT_TRUE(server.wait_for_type("network_state", 1, 120s, 2)) << "the stalled session was never left";
    server.close();
    EXPECT_TRUE(log.has("kestrum_agent", "ERROR", "WebSocket error: Connection timeout: no server activity"));
  }
};

TEST_F(StalledServer, IsLeftAfterTheSilenceLimit) {
  FakeServer server;
  const std::string cancel =
      R"({"type":"cancel_command","payload":{"command_id":"0e4a3b2c-1d0f-4e5a-9b8c-7d6e5f4a3b2c"}})";
  server.stall_after_auth(std::vector<std::string>(200'000, cancel));
  expect_left_for_a_new_connection(server);
}

// Flooding with requests whose answers are large: when the write's bound
// ends the session, the tasks still waiting for room in the queue must not
// hold its end.
TEST_F(StalledServer, IsLeftWhileAnswersWaitForRoom) {
  FakeServer server;
  server.stall_after_auth(registry_listing_requests(600, "HKLM\\SOFTWARE\\Classes"));
  actions().run_registry_operation = [](protocol::Uuid id, std::string, std::string, std::optional<std::string>)
      -> boost::asio::awaitable<protocol::RegistryResultPayload> {
    protocol::RegistryResultPayload result;
    result.operation_id = id;
    result.success = true;
    result.keys = std::vector<protocol::RegistryKeyEntry>(2000, {"Key", "HKLM\\SOFTWARE\\Classes\\Key"});
    co_return result;
  };
  expect_left_for_a_new_connection(server);
}

TEST(WsUrl, PartsOfTheAddress) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    unsigned port;
    const char* target;
    const char* host_header;
  } cases[] = {
      {"ws://127.0.0.1:8080/ws", false, "127.0.0.1", 8080, "/ws", "127.0.0.1:8080"},
      {"wss://rmm.example.com/ws?x=1#frag", true, "rmm.example.com", 443, "/ws?x=1", "rmm.example.com"},
      {"WS://host", false, "host", 80, "/", "host"},
      {"wss://[::1]:9443/a/b", true, "::1", 9443, "/a/b", "[::1]:9443"},
      {"ws://user:pw@host:81?q", false, "host", 81, "/?q", "host:81"},
  };
  for (const Case& c : cases) {
    auto ep = transport::parse_ws_url(c.url);
    ASSERT_TRUE(ep.ok()) << c.url;
    EXPECT_EQ(ep->tls, c.tls) << c.url;
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->target, c.target) << c.url;
    EXPECT_EQ(ep->host_header, c.host_header) << c.url;
  }
  for (const char* bad : {"http://host/ws", "ws://", "ws://host:0/", "ws://host:70000/", "ws://host:12x/", "ws://[::1/"})
    EXPECT_FALSE(transport::parse_ws_url(bad).ok()) << bad;
}

}  // namespace
}  // namespace kestrum::test
