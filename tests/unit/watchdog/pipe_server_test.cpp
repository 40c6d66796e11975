// The watchdog pipe end to end on the stand-in local pipe: the server's
// replies and what it hands to the monitor, over-long and silent clients,
// and the client's failures.
#include "watchdog/pipe_server.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "entry/runtime.h"
#include "log_capture.h"
#include "session/watchdog_pipe.h"
#include "temp_dir.h"

namespace kestrum::watchdog {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using watchdog_pipe::WatchdogCommand;

constexpr std::string_view kName = "kestrum-watchdog-test";

// A raw client: sends bytes, reads what comes back until the end.
asio::awaitable<std::string> talk(std::string bytes, bool close_early = false) {
  bool busy = false;
  auto stream = platform::open_local_pipe(co_await asio::this_coro::executor, kName, busy);
  if (!stream) co_return "<open failed: " + stream.error().message() + ">";
  if (!bytes.empty()) (void)co_await stream->write_all(bytes);
  if (close_early) {
    stream->close();
    co_return "";
  }
  std::string reply;
  char buffer[4096];
  for (;;) {
    Result<std::size_t> n = co_await stream->read_some(buffer);
    if (!n || *n == 0) break;
    reply.append(buffer, *n);
  }
  co_return reply;
}

class WatchdogPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTRUM_DATA_DIR", (dir_.path() / "data").c_str(), 1);
    commands_ = std::make_shared<CommandChannel>(runtime_.executor(), kCommandChannelCapacity);
    PipeServerOptions options;
    options.pipe_name = std::string(kName);
    options.timings.watchdog_request_read_limit = 300ms;
    options.sessions.list = [this]() -> Result<std::vector<platform::ActiveSession>> { return sessions_; };
    options.sessions.token = [this](std::uint32_t id, std::optional<Error>&) -> Result<std::shared_ptr<const platform::UserToken>> {
      token_asked_ = id;
      return Error("WTSQueryUserToken failed: denied");
    };
    asio::co_spawn(runtime_.executor(), run_watchdog_pipe_server(commands_, std::move(options)), asio::detached);
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_.path() / "data" / "run" / "kestrum-watchdog-test.sock"); ++i)
      std::this_thread::sleep_for(5ms);
  }
  void TearDown() override { ::unsetenv("KESTRUM_DATA_DIR"); }

  std::string send(std::string bytes) { return runtime_.block_on(talk(std::move(bytes))); }
  std::optional<WatchdogCommand> forwarded() {
    WatchdogCommand c;
    boost::system::error_code ec;
    bool got = commands_->try_receive([&](boost::system::error_code e, WatchdogCommand v) {
      ec = e;
      c = std::move(v);
    });
    if (!got) return std::nullopt;
    return c;
  }

  test::TempDir dir_;
  Runtime runtime_{4};
  std::shared_ptr<CommandChannel> commands_;
  std::vector<platform::ActiveSession> sessions_{{0, std::nullopt}, {2, "bob"}, {3, std::nullopt}};
  std::atomic<std::uint32_t> token_asked_{99};
};

std::string error_reply(const std::string& text) {
  return watchdog_pipe::serialize_watchdog_response(watchdog_pipe::watchdog_response_error(text)) + "\n";
}

TEST_F(WatchdogPipe, RepliesByRequest) {
  const std::string ok = R"({"ok":true,"error":null,"stdout":null,"stderr":null,"exit_code":null,"sessions":null})" "\n";
  const std::pair<std::string, std::string> cases[] = {
      {"\n", error_reply("Empty command")},
      {"  \t\r\n", error_reply("Empty command")},
      {" {\"cmd\":\"StopSelf\"}\r\n", ok},
      {"{\"cmd\":\"SuppressMonitoring\",\"duration_secs\":60}\nafter the line", ok},
      {"{\"cmd\":\"PerformUpdate\",\"update_id\":\"0b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d\",\"staged_path\":\"x\","
       "\"target_version\":\"1\"}\n",
       error_reply("not implemented")},
      {"{\"cmd\":\"StopSelf\"}{\"cmd\":\"StopSelf\"}\n",
       error_reply("Parse error: trailing characters at line 1 column 19")},
      {"{\"cmd\":\"Reboot\"}\n",
       error_reply("Parse error: unknown variant `Reboot`, expected one of `RestartMainService`, `SuppressMonitoring`, "
                   "`StopSelf`, `PerformUpdate`, `RunInUserSession`, `GetActiveSessions` at line 1 column 15")},
      {"{\"cmd\":\"GetActiveSessions\"}\n",
       R"({"ok":true,"error":null,"stdout":null,"stderr":null,"exit_code":null,)"
       R"("sessions":[{"session_id":0,"username":null},{"session_id":2,"username":"bob"},{"session_id":3,"username":null}]})"
       "\n"},
      {"{\"cmd\":\"RunInUserSession\",\"shell\":\"cmd\",\"command\":\"dir\",\"timeout_secs\":5}\n",
       error_reply("run_command_in_session failed: WTSQueryUserToken failed: denied")},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(send(request), reply) << request;
  EXPECT_EQ(token_asked_, 2u) << "the first session other than 0";

  std::vector<WatchdogCommand> queued;
  while (auto c = forwarded()) queued.push_back(*c);
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<WatchdogCommand::StopSelf>(queued[0].value));
  EXPECT_EQ(std::get<WatchdogCommand::SuppressMonitoring>(queued[1].value).duration_secs, 60u);
  EXPECT_TRUE(std::holds_alternative<WatchdogCommand::PerformUpdate>(queued[2].value));

  sessions_ = {{0, "services"}};
  EXPECT_EQ(send("{\"cmd\":\"RunInUserSession\",\"shell\":\"cmd\",\"command\":\"dir\",\"timeout_secs\":5}\n"),
            error_reply("No active user sessions found"));
  EXPECT_EQ(send("{\"cmd\":\"RunInUserSession\",\"session_id\":0,\"shell\":\"cmd\",\"command\":\"x\",\"timeout_secs\":5}\n"),
            error_reply("run_command_in_session failed: WTSQueryUserToken failed: denied"));
  EXPECT_EQ(token_asked_, 0u) << "a given session is used as it is";

  commands_->close();
  EXPECT_EQ(send("{\"cmd\":\"StopSelf\"}\n"), error_reply("Watchdog command channel closed"));
}

TEST_F(WatchdogPipe, OverLongSilentAndMalformedClientsGetNoReply) {
  test::LogCapture log;
  const std::string cases[] = {
      std::string(watchdog_pipe::kMaxRequestLine + 10, 'x'),  // no line feed, too long
      "",                                                       // silent: the read limit ends it
      "{\"cmd\":\"StopSelf\"\xFF}\n",                          // not UTF-8
  };
  for (const std::string& request : cases) EXPECT_EQ(send(request), "") << request.size();
  // A request of exactly the limit is read.
  std::string at_limit = "{\"cmd\":\"StopSelf\"}";
  at_limit += std::string(watchdog_pipe::kMaxRequestLine - at_limit.size() - 1, ' ') + "\n";
  EXPECT_NE(send(at_limit).find("\"ok\":true"), std::string::npos);
  // A client that leaves before the reply: its request is still acted on.
  runtime_.block_on(talk("{\"cmd\":\"StopSelf\"}", true));
  std::this_thread::sleep_for(100ms);
  log.finish();
  int warnings = 0;
  for (const std::string& line : log.of("kestrum_agent::watchdog::pipe::windows_pipe"))
    if (line == "WARN Pipe connection handler error: Failed to read command from pipe") ++warnings;
  EXPECT_EQ(warnings, 3);
  int queued = 0;
  while (forwarded()) ++queued;
  EXPECT_EQ(queued, 2);
}

// The client's outcome, in a slot the runtime can hand back.
asio::awaitable<std::optional<Result<watchdog_pipe::WatchdogResponse>>> client(WatchdogCommand command,
                                                                                watchdog_pipe::ClientOptions options) {
  co_return co_await watchdog_pipe::send_watchdog_command(std::move(command), options);
}

watchdog_pipe::ClientOptions client_options() {
  watchdog_pipe::ClientOptions o;
  o.pipe_name = std::string(kName);
  o.expected_server = []() -> Result<std::uint32_t> { return static_cast<std::uint32_t>(::getpid()); };
  return o;
}

TEST_F(WatchdogPipe, ClientSendsAndChecksTheServer) {
  WatchdogCommand stop{WatchdogCommand::StopSelf{}};
  auto reply = *runtime_.block_on(client(stop, client_options()));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_TRUE(reply->ok);
  WatchdogCommand sessions{WatchdogCommand::GetActiveSessions{}};
  reply = *runtime_.block_on(client(sessions, client_options()));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->sessions->size(), 3u);

  auto other = client_options();
  other.expected_server = []() -> Result<std::uint32_t> { return static_cast<std::uint32_t>(::getpid() + 1); };
  reply = *runtime_.block_on(client(stop, other));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(),
            fmt::format("Failed to open watchdog pipe: the pipe is served by process {}, not by the watchdog service "
                        "(process {})",
                        ::getpid(), ::getpid() + 1));
  int queued = 0;
  while (forwarded()) ++queued;
  EXPECT_EQ(queued, 1) << "nothing is sent to a server that is not the watchdog";
}

}  // namespace
}  // namespace kestrum::watchdog
