/*
 * Drives the agent's tray IPC end to end. The TrayConversation fixture connects a client
 * LocalStream to handle_ipc_client over a local stream pair and steps the io_context by hand, so
 * each helper (send, read_line, ask, set_connected) runs one coroutine to completion before the
 * test checks its result. Requests are JSON lines, and each reply is checked as one JSON line
 * written out byte for byte by status_json, kDefaultPolicy or the test itself. The shared
 * AgentState holds the connection flag, agent id, server tray config and subscriber list that
 * replies read and pushes come from. Later tests start the socket server under a temporary
 * KESTRUM_DATA_DIR and check the client cap, the write timeout, stalled subscribers and the shared
 * budget for logging bad requests.
 */
#include "core/ipc.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "telemetry/collector.h"
#include "platform/host.h"
#include "platform/local_pipe.h"
#include "protocol/config_update.h"
#include "core/state.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace kestrum::ipc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a fresh state for each test; the server URL set here is the one every status reply echoes
// back.
std::shared_ptr<AgentState> make_state() {
  AgentConfig config;
  config.server.url = "wss://rmm.example/ws";
  config.server.api_key = "key";
  return std::make_shared<AgentState>(config, std::make_unique<metrics::MetricsCollector>());
}

// Expected status line: the host name falls back to "unknown" when empty, fmt prints the bool as
// true or false, and error is null only while connected. type is "status" for a direct reply and
// "status_update" for a push.
std::string status_json(const char* type, bool connected, const std::string& device_id = "") {
  std::string host = platform::host_name();
  if (host.empty()) host = "unknown";
  return fmt::format(
      R"({{"type":"{}","payload":{{"connected":{},"last_checkin":null,"server_url":"wss://rmm.example/ws",)"
      R"("agent_version":"0.6.27","device_id":"{}","hostname":"{}","error":{}}}}})",
      type, connected, device_id, host, connected ? "null" : R"("Not connected to server")");
}

// The get_policy reply while the server has sent no tray section.
const std::string kDefaultPolicy =
    R"({"type":"policy","payload":{"enabled":true,"show_status":true,"show_info":true,"allow_force_checkin":true,)"
    R"("allow_view_logs":true,"allow_open_dashboard":true,"allow_stop_agent":false,"dashboard_url":null,)"
    R"("tooltip_text":null,"custom_icon":null}})";

// A tray client talking to handle_ipc_client over a connected pair.
class TrayConversation : public ::testing::Test {
 protected:
  // Both ends run on strands of io_, so handler work happens only while the test steps io_ through
  // run or wait_for_handler_end.
  void SetUp() override {
    state_ = make_state();
    auto pair = platform::local_stream_pair(asio::make_strand(io_));
    ASSERT_TRUE(pair.ok()) << pair.error().report();
    client_.emplace(std::move(pair->second));
    platform::LocalStream server = std::move(pair->first);
    const asio::any_io_executor ex = server.executor();
    handler_done_ = false;
    // The completion handler records the handler's Status, so tests where the agent hangs up can
    // check whether it ended cleanly or with a read error; an escaping exception fails the test.
    asio::co_spawn(ex, handle_ipc_client(std::move(server), state_), [this](std::exception_ptr e, Status s) {
      if (e) ADD_FAILURE() << "the handler threw";
      handler_outcome_ = std::move(s);
      handler_done_ = true;
    });
  }

  // Runs the task on the context until it ends; fails the test after 5 s.
  template <typename T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr, T value) { result = std::move(value); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!result && std::chrono::steady_clock::now() < deadline) {
      // restart is needed because run_for leaves io_ stopped once it runs out of work, and a later
      // run_for would then return at once without running the new task.
      io_.restart();
      io_.run_for(5ms);
    }
    // On timeout a default T is returned, so callers see an empty string, nullopt or false instead
    // of hanging.
    if (!result) ADD_FAILURE() << "timed out";
    return result.value_or(T{});
  }
  void run(asio::awaitable<void> task) {
    // std::optional<void> cannot exist, so a void task is wrapped in one that yields true and goes
    // through the typed overload.
    run([](asio::awaitable<void> t) -> asio::awaitable<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }

  // Reports whether the whole text was written; tests that expect the agent to close early call
  // this instead of send, whose assertion would fail.
  bool try_send(std::string text) {
    return run([](platform::LocalStream& c, std::string t) -> asio::awaitable<bool> {
      co_return (co_await c.write_all(t)).ok();
    }(*client_, std::move(text)));
  }
  void send(std::string text) { ASSERT_TRUE(try_send(std::move(text))); }

  // The next line the agent wrote (without its line feed); nothing once it
  // has closed the connection.
  std::optional<std::string> read_line() {
    // buffered_ is passed by reference so bytes after the first line feed stay for the next call;
    // two replies arriving in one read are then both returned in turn.
    return run([](platform::LocalStream& c, std::string& buffer) -> asio::awaitable<std::optional<std::string>> {
      for (;;) {
        if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
          std::string line = buffer.substr(0, nl);
          buffer.erase(0, nl + 1);
          co_return line;
        }
        char chunk[4096];
        auto n = co_await c.read_some(chunk);
        // An error and a zero-byte read both mean the agent has closed; a partial line left in
        // buffered_ is then never returned.
        if (!n.ok() || *n == 0) co_return std::nullopt;
        buffer.append(chunk, *n);
      }
    }(*client_, buffered_));
  }

  // A closed connection shows up as "<closed>", so the EXPECT_EQ message names it instead of
  // failing on an empty optional.
  std::string ask(const std::string& request) {
    send(request + "\n");
    return read_line().value_or("<closed>");
  }

  void set_connected(bool connected) {
    // The flag is written before notifying, so a later get_status agrees with the pushes;
    // notify_status_subscribers is handed the new value directly.
    run([](AgentState& s, bool c) -> asio::awaitable<void> {
      *(co_await s.connected.write()) = c;
      co_await notify_status_subscribers(s, c);
    }(*state_, connected));
  }

  // Read under the state's read lock on io_, so the count reflects the registrations the handler
  // has made so far.
  std::size_t subscriber_count() {
    return run([](AgentState& s) -> asio::awaitable<std::size_t> {
      co_return (co_await s.status_subscribers.read())->size();
    }(*state_));
  }

  // Steps io_ like run, but waits for the handler's own completion flag set in SetUp rather than
  // for a test task.
  void wait_for_handler_end() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!handler_done_ && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_for(5ms);
    }
    ASSERT_TRUE(handler_done_);
  }

  asio::io_context io_;
  std::shared_ptr<AgentState> state_;
  // Optional because the stream only exists once SetUp has made the pair.
  std::optional<platform::LocalStream> client_;
  // Bytes read past the last line read_line returned.
  std::string buffered_;
  bool handler_done_ = false;
  Status handler_outcome_;
};

TEST_F(TrayConversation, AnswersEachRequest) {
  const std::string pong = R"({"type":"pong"})";
  const std::string ok = R"({"type":"ok"})";
  struct Case {
    std::string request, reply;
  };
  // Field order, the two-element array form, surrounding spaces and a trailing carriage return all
  // parse as ping; with state untouched, get_status reports disconnected and an empty device id.
  const Case cases[] = {
      {R"({"type":"ping"})", pong},
      {R"({"type":"ping","payload":null})", pong},
      {R"({"payload":null,"type":"ping"})", pong},
      {R"(["ping",null])", pong},
      {R"(  {"type":"ping"}  )", pong},
      {"{\"type\":\"ping\"}\r", pong},
      {R"({"type":"get_status"})", status_json("status", false)},
      {R"({"type":"get_policy"})", kDefaultPolicy},
      // The policy is the tray's to apply: the agent answers ok regardless.
      {R"({"type":"force_checkin"})", ok},
      {R"({"type":"stop_agent"})", ok},
      {R"({"type":"unsubscribe"})", ok},
  };
  // ask runs the cases in order on one connection, so a case that closed it would make every later
  // reply "<closed>".
  for (const Case& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
}

TEST_F(TrayConversation, StatusCarriesTheAgentIdAndConnection) {
  run([](AgentState& s) -> asio::awaitable<void> {
    *(co_await s.agent_id.write()) = protocol::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF").value();
    *(co_await s.connected.write()) = true;
  }(*state_));
  // The id was parsed from upper-case text and comes back lower-case; connected also turns error
  // into null.
  EXPECT_EQ(ask(R"({"type":"get_status"})"), status_json("status", true, "6f9619ff-8b86-d011-b42d-00c04fc964ff"));
}

TEST_F(TrayConversation, PolicyFollowsTheServersTraySection) {
  run([](AgentState& s) -> asio::awaitable<void> {
    // Only allow_view_logs and dashboard_url are set; every other field keeps the value shown in
    // kDefaultPolicy.
    protocol::TrayConfigUpdate tray;
    tray.allow_view_logs = false;
    tray.dashboard_url = "https://dash.example/a\"b";
    (co_await s.server_config.write())->tray = tray;
  }(*state_));
  // The quote inside the URL comes back escaped as \" within the JSON string.
  EXPECT_EQ(ask(R"({"type":"get_policy"})"),
            R"({"type":"policy","payload":{"enabled":true,"show_status":true,"show_info":true,)"
            R"("allow_force_checkin":true,"allow_view_logs":false,"allow_open_dashboard":true,)"
            R"("allow_stop_agent":false,"dashboard_url":"https://dash.example/a\"b","tooltip_text":null,)"
            R"("custom_icon":null}})");
}

TEST_F(TrayConversation, BadRequestsGetAParseErrorAndTheConversationGoesOn) {
  // The tags the parser lists when a type is unknown, in the order it reports them.
  const std::string tags = "`get_status`, `get_policy`, `force_checkin`, `stop_agent`, `subscribe`, `unsubscribe`, `ping`";
  struct Case {
    std::string request, message;
  };
  // A unit variant rejects an object payload, tags are case-sensitive, and anything after the
  // value is an error; each message goes into the error reply verbatim after "Parse error: ".
  const Case cases[] = {
      {R"({"type":"ping","payload":{}})",
       "Parse error: invalid type: map, expected unit variant IpcRequest::Ping at line 1 column 27"},
      {R"({"type":"Ping"})", "Parse error: unknown variant `Ping`, expected one of " + tags + " at line 1 column 14"},
      {R"({"payload":null})", "Parse error: missing field `type` at line 1 column 16"},
      {R"([])", "Parse error: invalid length 0, expected adjacently tagged enum IpcRequest at line 1 column 2"},
      {R"(42)", "Parse error: invalid type: integer `42`, expected adjacently tagged enum IpcRequest at line 1 column 2"},
      {R"({"type":"ping"} x)", "Parse error: trailing characters at line 1 column 17"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ask(c.request), R"({"type":"error","payload":{"message":")" + c.message + R"("}})") << c.request;
  // Six bad lines, fewer than kMaxBadRequests, leave the same connection answering.
  EXPECT_EQ(ask(R"({"type":"ping"})"), R"({"type":"pong"})");
}

TEST_F(TrayConversation, BadLinesAreLoggedCutAndTheTenthDropsTheClient) {
  test::LogCapture capture;
  // The reader's text quotes the tag, so it is as long as the line; the cut
  // counts characters, not bytes.
  std::string e_acute_5000;
  for (int i = 0; i < 5000; ++i) e_acute_5000 += "\u00e9";
  // A tag of 5000 é characters, each two bytes in UTF-8, fails as an unknown variant.
  const std::string bad = R"({"type":")" + e_acute_5000 + "\"}";
  const Result<IpcRequest> parsed = parse_ipc_request(bad);
  ASSERT_FALSE(parsed.ok());
  // The expected reply is taken from the parser itself: the reply is not cut, only the log line
  // is.
  const std::string reply = R"({"type":"error","payload":{"message":"Parse error: )" + parsed.error().message() + R"("}})";

  EXPECT_EQ(ask(R"({"payload":null})"), R"({"type":"error","payload":{"message":"Parse error: missing field `type` at line 1 column 16"}})");
  for (std::size_t i = 2; i < kMaxBadRequests; ++i) EXPECT_EQ(ask(bad), reply);
  EXPECT_EQ(ask(R"({"type":"ping"})"), R"({"type":"pong"})") << "nine bad lines are borne";
  // The tenth bad line is still answered before the agent hangs up.
  EXPECT_EQ(ask(bad), reply);
  EXPECT_EQ(read_line(), std::nullopt);
  wait_for_handler_end();
  // Being dropped for bad requests ends the handler without an error status.
  EXPECT_TRUE(handler_outcome_.ok());

  capture.finish();
  std::vector<std::string> expected{
      "ERROR IPC: failed to parse request: missing field `type` at line 1 column 16 \u2014 {\"payload\":null}"};
  // 17 characters of the reader's own, then the tag's.
  const std::string cut = "ERROR IPC: failed to parse request: unknown variant `" + e_acute_5000.substr(0, 2 * 183);
  // Every later bad line carries the long tag, so kMaxBadRequests - 1 identical cut lines follow
  // the first.
  expected.insert(expected.end(), kMaxBadRequests - 1, cut);
  expected.push_back("WARN IPC: 10 requests could not be read; connection closed");
  EXPECT_EQ(capture.of("kestrum_agent::ipc::server"), expected);
}

TEST_F(TrayConversation, AnUnsubscribedClientKeepsTheLatestChangesAndIsNotDroppedForThem) {
  // Subscribing answers with the current status at once.
  EXPECT_EQ(ask(R"({"type":"subscribe"})"), status_json("status", false));
  EXPECT_EQ(ask(R"({"type":"unsubscribe"})"), R"({"type":"ok"})");
  // Three times the backlog limit of changes arrive while unsubscribed; the pong coming next shows
  // nothing was pushed and the client was not dropped.
  constexpr int kChanges = 3 * static_cast<int>(kMaxUpdatesBehind);
  for (int i = 0; i < kChanges; ++i) set_connected(i % 2 == 0);
  EXPECT_EQ(ask(R"({"type":"ping"})"), R"({"type":"pong"})");

  EXPECT_EQ(ask(R"({"type":"subscribe"})"), status_json("status", false));
  // Only the last kMaxUpdatesBehind changes are kept: i runs from 2 * kMaxUpdatesBehind to 3 *
  // kMaxUpdatesBehind - 1, and an even i meant connected.
  for (int i = kChanges - static_cast<int>(kMaxUpdatesBehind); i < kChanges; ++i)
    ASSERT_EQ(read_line(), status_json("status_update", i % 2 == 0)) << i;
  // The pong coming next shows no older change was queued.
  EXPECT_EQ(ask(R"({"type":"ping"})"), R"({"type":"pong"})");
  set_connected(true);
  // With the backlog drained, a new change is pushed at once.
  EXPECT_EQ(read_line(), status_json("status_update", true));
}

TEST_F(TrayConversation, IgnoresBlankLinesAndAnswersRequestsOfOneWriteInOrder) {
  // Whitespace-only lines get no reply, so the next line read must be the pong.
  send("\n   \r\n\t\n");
  // Two requests in one write are answered in order.
  send("{\"type\":\"ping\"}\n{\"type\":\"force_checkin\"}\n");
  EXPECT_EQ(read_line(), R"({"type":"pong"})");
  EXPECT_EQ(read_line(), R"({"type":"ok"})");
}

TEST_F(TrayConversation, SubscriberIsToldOfEachChangeOnce) {
  EXPECT_EQ(ask(R"({"type":"subscribe"})"), status_json("status", false));
  // A second subscribe still answers with the status but registers nothing new.
  EXPECT_EQ(ask(R"({"type":"subscribe"})"), status_json("status", false));
  EXPECT_EQ(subscriber_count(), 1u);

  set_connected(true);
  EXPECT_EQ(read_line(), status_json("status_update", true));
  set_connected(false);
  EXPECT_EQ(read_line(), status_json("status_update", false));
  // Had a second registration been made, a second copy would come before the pong.
  EXPECT_EQ(ask(R"({"type":"ping"})"), R"({"type":"pong"})");
}

TEST_F(TrayConversation, UnsubscribedChangesWaitUntilTheNextSubscribe) {
  EXPECT_EQ(ask(R"({"type":"subscribe"})"), status_json("status", false));
  EXPECT_EQ(ask(R"({"type":"unsubscribe"})"), R"({"type":"ok"})");
  set_connected(true);
  set_connected(false);
  EXPECT_EQ(ask(R"({"type":"ping"})"), R"({"type":"pong"})");
  EXPECT_EQ(ask(R"({"type":"subscribe"})"), status_json("status", false));
  EXPECT_EQ(read_line(), status_json("status_update", true));
  EXPECT_EQ(read_line(), status_json("status_update", false));
}

TEST_F(TrayConversation, APartlyReceivedRequestSurvivesAPush) {
  EXPECT_EQ(ask(R"({"type":"subscribe"})"), status_json("status", false));
  // Half a request sits in the handler's read buffer when the push goes out; the rest completes
  // it.
  send(R"({"type":"pi)");
  set_connected(true);
  EXPECT_EQ(read_line(), status_json("status_update", true));
  send("ng\"}\n");
  EXPECT_EQ(read_line(), R"({"type":"pong"})");
}

TEST_F(TrayConversation, ALeavingSubscriberIsRemoved) {
  EXPECT_EQ(ask(R"({"type":"subscribe"})"), status_json("status", false));
  // Closing the client ends the handler, which must take its entry out of status_subscribers.
  client_->close();
  wait_for_handler_end();
  EXPECT_TRUE(handler_outcome_.ok());
  EXPECT_EQ(subscriber_count(), 0u);
}

TEST_F(TrayConversation, AnOverlongLineClosesTheConnection) {
  // A line of exactly the limit is still read (and is no request).
  std::string at_limit = R"({"type":"ping","pad":")";
  // Prefix, then filler, then the two closing characters make the line, without its line feed,
  // exactly kMaxRequestLine bytes.
  at_limit.append(kMaxRequestLine - at_limit.size() - 2, 'a').append("\"}");
  ASSERT_EQ(at_limit.size(), kMaxRequestLine);
  EXPECT_EQ(ask(at_limit), R"({"type":"pong"})");

  // The agent may close before it has taken every byte.
  try_send(std::string(kMaxRequestLine + 1, ' '));
  EXPECT_EQ(read_line(), std::nullopt);
  wait_for_handler_end();
  EXPECT_TRUE(handler_outcome_.ok());
}

TEST_F(TrayConversation, InvalidUtf8EndsTheConnectionWithAReadError) {
  // A 0xff byte never occurs in UTF-8, so the handler's read fails and its Status carries the
  // error.
  send("{\"type\":\"ping\xff\"}\n");
  EXPECT_EQ(read_line(), std::nullopt);
  wait_for_handler_end();
  ASSERT_FALSE(handler_outcome_.ok());
  EXPECT_EQ(handler_outcome_.error().message(), "stream did not contain valid UTF-8");
}

TEST(TrayPipeServer, ServesClientsEachInTheirOwnConversation) {
  // mkdtemp replaces the X's with a unique suffix and creates the directory.
  char tmpl[] = "/tmp/kestrum-ipc-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // The old value is kept so the variable can be restored once the test is done.
  const char* old = std::getenv("KESTRUM_DATA_DIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("KESTRUM_DATA_DIR", dir.c_str(), 1);
  asio::io_context io;
  auto state = make_state();
  asio::co_spawn(io, console_ipc_server_task(state), asio::detached);
  // Gives the server time to create its socket under run/ in the data directory before the check.
  io.run_for(50ms);
  const fs::path socket = dir / "run" / "kestrum-agent.sock";
  ASSERT_TRUE(fs::exists(socket));

  // Two clients at once; each request gets its answer on its own connection.
  std::vector<std::string> replies(2);
  // Both clients are spawned before io runs again, so their connections are open together.
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      asio::local::stream_protocol::socket s(io);
      co_await s.async_connect(socket.string(), asio::use_awaitable);
      const std::string request = i == 0 ? "{\"type\":\"ping\"}\n" : "{\"type\":\"stop_agent\"}\n";
      co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
      std::string reply;
      co_await asio::async_read_until(s, asio::dynamic_buffer(reply), '\n', asio::use_awaitable);
      replies[i] = reply;
    }, asio::detached);
  io.run_for(300ms);
  EXPECT_EQ(replies[0], "{\"type\":\"pong\"}\n");
  EXPECT_EQ(replies[1], "{\"type\":\"ok\"}\n");
  if (saved)
    ::setenv("KESTRUM_DATA_DIR", saved->c_str(), 1);
  else
    ::unsetenv("KESTRUM_DATA_DIR");
  // The environment is restored before the directory goes.
  fs::remove_all(dir);
}

TEST(TrayPipeWrites, AClientThatTakesNoRepliesIsCutOffAfterTheWriteLimit) {
  test::LogCapture capture;
  // Far more pings than the connection holds replies for, and never a read.
  std::string pings;
  // 100000 pings mean far more reply data than the socket buffers hold while nobody reads.
  for (int i = 0; i < 100'000; ++i) pings += "{\"type\":\"ping\"}\n";
  asio::io_context io;
  auto pair = platform::local_stream_pair(asio::make_strand(io));
  ASSERT_TRUE(pair.ok()) << pair.error().report();
  Timings timings;
  // Shortens how long the handler waits for the client to take a reply, well inside the 10 s
  // deadline below.
  timings.tray_write_timeout = 100ms;
  std::optional<Status> outcome;
  const asio::any_io_executor handler_executor = pair->first.executor();
  asio::co_spawn(handler_executor, handle_ipc_client(std::move(pair->first), make_state(), timings),
                 [&](std::exception_ptr, Status s) { outcome = std::move(s); });
  // This write may never finish once the agent stops reading, so the task is detached and its
  // result ignored.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await pair->second.write_all(pings); },
                 asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!outcome && std::chrono::steady_clock::now() < deadline) io.run_for(20ms);
  ASSERT_TRUE(outcome.has_value()) << "the handler is still stuck in its write";
  EXPECT_TRUE(outcome->ok()) << "a failed write ends the conversation quietly";
  // The handler's log names the timeout it gave up after.
  EXPECT_TRUE(capture.contains("IPC request handler error: the client took nothing for 100 ms"));
}

TEST(TrayLogBudget, AllowsSoManyLinesAWindowAndCountsTheRest) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // A budget of 3 lines per 60 s window, with the clock injected so each step controls time.
  LogBudget budget(3, 60s, [&now] { return now; });
  struct Step {
    std::chrono::seconds advance;
    bool allowed;
    std::size_t held_back;  // when allowed
  };
  // Times 0, 10 and 20 fill the window opened at 0; 30 and 59 are refused and counted; at 60 a new
  // window opens and reports the 2 held back; both lines at 119 fill it, the third is refused, and
  // at 179 a new window reports 1.
  const Step steps[] = {
      // The window counts from its first line: 59 s in, it is still full.
      {0s, true, 0}, {10s, true, 0}, {10s, true, 0}, {10s, false, 0}, {29s, false, 0},
      {1s, true, 2}, {59s, true, 0}, {0s, true, 0}, {0s, false, 0}, {60s, true, 1},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    now += steps[i].advance;
    // 99 is a marker: an allowed take must overwrite it.
    std::size_t held_back = 99;
    EXPECT_EQ(budget.take(held_back), steps[i].allowed) << i;
    if (steps[i].allowed) EXPECT_EQ(held_back, steps[i].held_back) << i;
  }
}

// Two conversations drawing on one budget, as the server's clients do.
TEST(TrayLogBudget, BadRequestLinesOfAllClientsShareOneBudget) {
  test::LogCapture capture;
  asio::io_context io;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // One budget handed to both handlers, with a clock only the test moves.
  auto budget = std::make_shared<LogBudget>(kBadRequestLinesPerWindow, 60s, [&now] { return now; });
  auto state = make_state();
  std::vector<platform::LocalStream> clients;
  for (int i = 0; i < 2; ++i) {
    auto pair = platform::local_stream_pair(asio::make_strand(io));
    ASSERT_TRUE(pair.ok()) << pair.error().report();
    const asio::any_io_executor ex = pair->first.executor();
    // Timings{} keeps the default timeouts; only the budget is shared between the two handlers.
    asio::co_spawn(ex, handle_ipc_client(std::move(pair->first), state, Timings{}, budget), asio::detached);
    clients.push_back(std::move(pair->second));
  }
  // Sends `count` bad lines and takes each reply; false once the agent closed.
  const auto send_bad = [&](platform::LocalStream& c, int count) {
    bool done = false, open = true;
    // The task sets done when it finishes or the agent closes; the loop below polls it.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < count && open; ++i) {
        const std::string line = "{\"type\":\"nope\"}\n";
        open = (co_await c.write_all(line)).ok();
        std::string reply;
        char chunk[4096];
        while (open && reply.find('\n') == std::string::npos) {
          auto n = co_await c.read_some(chunk);
          // A failed or empty read means the agent closed the connection.
          open = n.ok() && *n > 0;
          if (open) reply.append(chunk, *n);
        }
      }
      done = true;
    }, asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(5ms);
    EXPECT_TRUE(done);
    return open;
  };
  // 9 bad lines on one client stay under kMaxBadRequests, so it is not dropped.
  EXPECT_TRUE(send_bad(clients[0], static_cast<int>(kMaxBadRequests) - 1));
  // 4 more lines on the other client make 13 before the clock moves.
  EXPECT_TRUE(send_bad(clients[1], 4));
  // A new window opens; its one logged line comes after the WARN counting those held back.
  now += 60s;
  EXPECT_TRUE(send_bad(clients[1], 1));
  capture.finish();

  const std::string parse_error = "ERROR IPC: failed to parse request: unknown variant `nope`";
  std::vector<std::string> lines;
  for (std::string line : capture.of("kestrum_agent::ipc::server"))
    lines.push_back(line.rfind("ERROR", 0) == 0 ? line.substr(0, parse_error.size()) : line);
  // These lines hold only if the 13 sent in the first window exceed kBadRequestLinesPerWindow by
  // the 3 the WARN reports.
  std::vector<std::string> expected(kBadRequestLinesPerWindow, parse_error);
  expected.push_back("WARN IPC: 3 lines about unreadable requests were not logged");
  expected.push_back(parse_error);
  EXPECT_EQ(lines, expected);
}

TEST(TrayPipeServer, ServesAtMostSoManyClientsAtOnceAndSaysSoOnceAWindow) {
  test::TempDir dir("kestrum-ipc-cap");
  ::setenv("KESTRUM_DATA_DIR", dir.path().c_str(), 1);
  test::LogCapture capture;
  asio::io_context io;
  // Starts the socket server rather than a single conversation, so the cap on clients applies.
  asio::co_spawn(io, run_ipc_server(make_state()), asio::detached);
  const std::string socket = (dir.path() / "run" / "kestrum-agent.sock").string();
  using Socket = asio::local::stream_protocol::socket;

  // A ping's answer, or "" when the agent closed the connection.
  const auto ping = [&](Socket& s) -> asio::awaitable<std::string> {
    // The tuple's one element is the connect's error code; when it is set the agent was not
    // reached and "" is returned.
    auto [connected] = co_await s.async_connect(socket, asio::as_tuple(asio::use_awaitable));
    if (connected) co_return "";
    const std::string_view request = "{\"type\":\"ping\"}\n";
    (void)co_await asio::async_write(s, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    std::string reply;
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(reply), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    // n counts bytes up to and including the line feed, so only the first line is kept.
    co_return ec ? "" : reply.substr(0, n);
  };
  std::vector<std::unique_ptr<Socket>> held;
  std::vector<std::string> beyond;
  std::string after_one_left;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Fills every place; an empty reply means the agent closed, and the task gives up with done
    // still false.
    for (std::size_t i = 0; i < kMaxTrayClients; ++i) {
      held.push_back(std::make_unique<Socket>(io));
      if ((co_await ping(*held.back())).empty()) co_return;
    }
    // Three clients beyond the cap, each expected to be closed without a reply.
    for (int i = 0; i < 3; ++i) {
      Socket extra(io);
      beyond.push_back(co_await ping(extra));
    }
    held.front()->close();
    // Its place comes free when its conversation has ended.
    while (after_one_left.empty()) {
      Socket next(io);
      after_one_left = co_await ping(next);
    }
    done = true;
  }, asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(20ms);
  ::unsetenv("KESTRUM_DATA_DIR");

  ASSERT_TRUE(done) << held.size() << " held, " << beyond.size() << " beyond";
  EXPECT_EQ(beyond, std::vector<std::string>(3, "")) << "closed at once";
  EXPECT_EQ(after_one_left, "{\"type\":\"pong\"}\n");
  capture.finish();
  std::size_t warnings = 0;
  // One WARN is expected for the three refused clients, and it reports 1 closed at the time it is
  // written.
  for (const std::string& line : capture.of("kestrum_agent::ipc::server"))
    if (line.rfind("WARN IPC: 256 tray clients are connected", 0) == 0) {
      ++warnings;
      EXPECT_EQ(line, "WARN IPC: 256 tray clients are connected, the most served at once; 1 more closed");
    }
  EXPECT_EQ(warnings, 1u);
}

// The resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  // The second field of statm is the resident set in pages, scaled here by the page size.
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(TrayPipeServer, ASubscriberThatNeverReadsIsDroppedWhileOthersReceiveEveryChange) {
  test::TempDir dir("kestrum-ipc-stall");
  ::setenv("KESTRUM_DATA_DIR", dir.path().c_str(), 1);
  test::LogCapture capture;
  asio::io_context io;
  auto state = make_state();
  asio::co_spawn(io, run_ipc_server(state), asio::detached);
  const std::string socket = (dir.path() / "run" / "kestrum-agent.sock").string();

  constexpr int kChanges = 100'000;
  int received = 0;
  std::size_t subscribers_after = 0;
  std::size_t resident_before = 0, resident_after = 0;
  bool done = false;
  // Outlive the scenario: the reading task goes on using them.
  asio::local::stream_protocol::socket stalled(io), reader(io);
  std::string buffer;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    const auto subscribe = [&](asio::local::stream_protocol::socket& s) -> asio::awaitable<void> {
      co_await s.async_connect(socket, asio::use_awaitable);
      co_await asio::async_write(s, asio::buffer(std::string_view("{\"type\":\"subscribe\"}\n")), asio::use_awaitable);
    };
    co_await subscribe(stalled);  // and never reads again
    co_await subscribe(reader);
    co_await asio::async_read_until(reader, asio::dynamic_buffer(buffer), '\n', asio::use_awaitable);
    // Drops the subscribe reply so the reading task counts only pushes.
    buffer.erase(0, buffer.find('\n') + 1);
    while ((co_await state->status_subscribers.read())->size() < 2) co_await asio::post(io, asio::use_awaitable);

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, n] = co_await asio::async_read_until(reader, asio::dynamic_buffer(buffer), '\n',
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // n is the length of the first buffered line, so only that line is checked for the push
        // type.
        if (buffer.find("\"status_update\"") < n) ++received;
        buffer.erase(0, n);
      }
    }, asio::detached);

    // Memory is sampled before and after the flood; a backlog kept for the stalled client would
    // show as growth.
    resident_before = resident_bytes();
    for (int i = 0; i < kChanges; ++i) {
      // Each notification awaits the push to every subscriber, including the stalled one until it
      // is dropped.
      co_await notify_status_subscribers(*state, i % 2 == 0);
      // The reading client keeps up: it is never far behind.
      if (i % 16 == 15)
        while (received <= i) co_await asio::post(io, asio::use_awaitable);
    }
    while (received < kChanges) co_await asio::post(io, asio::use_awaitable);
    resident_after = resident_bytes();
    // Read after every change was received, so the stalled client has had every chance to be
    // dropped.
    subscribers_after = (co_await state->status_subscribers.read())->size();
    done = true;
  }, asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(50ms);
  ::unsetenv("KESTRUM_DATA_DIR");

  ASSERT_TRUE(done) << received << " changes received";
  EXPECT_EQ(received, kChanges);
  EXPECT_EQ(subscribers_after, 1u) << "the stalled client is no longer a subscriber";
  // The log names the backlog limit that the stalled client passed.
  EXPECT_TRUE(capture.contains(fmt::format("IPC: tray subscriber fell more than {} updates behind", kMaxUpdatesBehind)));
  // Flat: the stalled client's changes are not kept.
  EXPECT_LT(resident_after, resident_before + 4 * 1024 * 1024) << resident_before << " -> " << resident_after;
}

}  // namespace
}  // namespace kestrum::ipc
