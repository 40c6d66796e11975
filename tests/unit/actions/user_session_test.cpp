// Commands in a user's session, against a stand-in watchdog pipe server with
// scripted replies.
#include "actions/user_session.h"
#include "actions/runner.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "entry/runtime.h"
#include "temp_dir.h"

namespace kestrum::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using watchdog_pipe::WatchdogCommand;

// Both the scripted server and options() use this pipe name, so the client finds the server by it;
// the two must agree.
constexpr std::string_view kName = "kestrum-watchdog-stand-in";

// Serves one connection: records the request line and answers with `reply`
// (nothing at all when it is absent: the connection is then held open).
struct ScriptedServer {
  std::optional<std::string> reply;
  std::string request;
  // Held in an optional because run() emplaces it only after LocalPipeServer::open has returned
  // its Result.
  std::optional<platform::LocalPipeServer> server;

  asio::awaitable<void> serve_one() {
    Result<platform::LocalStream> stream = co_await server->accept(co_await asio::this_coro::executor);
    if (!stream) co_return;
    watchdog_pipe::LineEnd end;
    // Reads one request line with a 5 s limit. A failed read leaves request empty, and the reply
    // is still written after it.
    Result<std::string> line = co_await watchdog_pipe::read_line(*stream, std::nullopt, 5s, end);
    if (line) request = *line;
    if (!reply) {
      // 2 s is longer than the silent case's 0 s time-out plus the 300 ms margin, so the client
      // gives up while the connection is still open.
      asio::steady_timer hold(co_await asio::this_coro::executor, 2s);
      co_await hold.async_wait(asio::use_awaitable);
      co_return;
    }
    (void)co_await stream->write_all(*reply);
    // Closing after the write ends the stream. With the reply "" the client sees the end of the
    // stream with no bytes, which the cases expect to fail as a parse error.
    stream->close();
  }
};

class UserSession : public ::testing::Test {
 protected:
  // Each test gets its data directory inside its own temp folder. TearDown removes the variable so
  // it does not carry over into later tests.
  void SetUp() override { ::setenv("KESTRUM_DATA_DIR", (dir_.path() / "data").c_str(), 1); }
  void TearDown() override { ::unsetenv("KESTRUM_DATA_DIR"); }

  watchdog_pipe::ClientOptions options() const {
    watchdog_pipe::ClientOptions o;
    o.pipe_name = std::string(kName);
    // The scripted server runs inside this process, so this process's id is the server the client
    // is told to expect.
    o.expected_server = []() -> Result<std::uint32_t> { return static_cast<std::uint32_t>(::getpid()); };
    // The short margin keeps the silent-server case waiting only about 300 ms.
    o.timings.watchdog_reply_margin = 300ms;
    return o;
  }

  // Runs the command against a server answering `reply`; the request seen.
  UserSessionResult run(const protocol::CommandPayload& command, std::optional<std::string> reply,
                        std::uint64_t timeout_seconds, std::string* request = nullptr) {
    ScriptedServer s;
    s.reply = std::move(reply);
    auto opened = platform::LocalPipeServer::open(runtime_.executor(), kName,
                                                  platform::LocalPipeAccess::AdministratorsOnly);
    EXPECT_TRUE(opened.ok());
    s.server.emplace(std::move(*opened));
    // The server coroutine is spawned before the client starts, so its accept is already pending
    // when the client connects.
    asio::co_spawn(runtime_.executor(), s.serve_one(), asio::detached);
    UserSessionResult r = runtime_.block_on(run_in_user_session(command, timeout_seconds, options()));
    if (request) *request = s.request;
    return r;
  }

  test::TempDir dir_;
  Runtime runtime_{2};
};

protocol::CommandPayload command_of(decltype(protocol::CommandType::value) type, std::string text = "echo hi") {
  protocol::CommandPayload c;
  // A fixed id, so a runner result can be compared against command.id.
  c.id = protocol::Uuid::parse("0b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d").value();
  c.command_type = protocol::CommandType{std::move(type)};
  c.command = std::move(text);
  c.context = protocol::CommandContext::UserSession;
  return c;
}

TEST_F(UserSession, RepliesMapToTheResult) {
  struct Case {
    std::string reply;
    std::int32_t exit_code;
    std::string out;
    std::string err;
  };
  // Each case gives a raw reply line and the exit code, stdout and stderr it must produce. An
  // ok:false reply with no exit_code gives -1, and its error becomes stderr unless the reply has
  // its own stderr ("e" with "s" yields "s"). An exit_code in the reply is used even when ok is
  // false (7). Text that is not JSON, or no bytes at all, fails as a parse error.
  const Case cases[] = {
      {R"({"ok":false,"error":"No active user sessions found"})" "\n", -1, "", "No active user sessions found"},
      {R"({"ok":true})" "\n", 0, "", ""},
      {R"({"ok":true,"stdout":"out\r\n","stderr":"err","exit_code":3})" "\n", 3, "out\r\n", "err"},
      {R"({"ok":false,"error":"e","stderr":"s"})" "\n", -1, "", "s"},
      {R"({"ok":true,"stdout":"so far","stderr":"","exit_code":259,"error":null,"sessions":null})" "\n", 259, "so far", ""},
      {R"({"ok":false,"exit_code":7})" "\n", 7, "", ""},
      {"not json\n", -1, "", "Watchdog pipe error: Failed to parse watchdog response"},
      {"", -1, "", "Watchdog pipe error: Failed to parse watchdog response"},
  };
  for (const Case& c : cases) {
    // Every case opens a new pipe server and uses a 5 s time-out.
    const UserSessionResult r = run(command_of(protocol::CommandType::Shell{}), c.reply, 5);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.reply;
    EXPECT_EQ(r.stdout_text, c.out) << c.reply;
    EXPECT_EQ(r.stderr_text, c.err) << c.reply;
  }
}

TEST_F(UserSession, TheRequestNamesTheShellAndTheTimeOut) {
  // In these cases only PowerShell maps to the powershell shell. Every other command type is sent
  // with cmd.
  const std::pair<decltype(protocol::CommandType::value), std::string> cases[] = {
      {protocol::CommandType::Shell{}, "cmd"},
      {protocol::CommandType::PowerShell{}, "powershell"},
      {protocol::CommandType::Python{}, "cmd"},
      {protocol::CommandType::Script{"bash"}, "cmd"},
      {protocol::CommandType::ClaudeTask{"task", std::nullopt, std::nullopt}, "cmd"},
  };
  for (const auto& [type, shell] : cases) {
    std::string request;
    // The command text holds a quote and backslashes, so the expected request shows them
    // JSON-escaped. The 300 s time-out is sent as timeout_secs and session_id as null.
    run(command_of(type, "Write-Output \"a\\\""), std::string(R"({"ok":true})" "\n"), 300, &request);
    EXPECT_EQ(request, R"({"cmd":"RunInUserSession","session_id":null,"shell":")" + shell +
                           R"(","command":"Write-Output \"a\\\"","timeout_secs":300})" "\n");
  }
}

TEST_F(UserSession, NoPipeAndNoReplyAreWatchdogPipeErrors) {
  // No server is open at this point, so opening the pipe fails. Only the prefix is compared, and
  // the rest of the message is left unchecked.
  const UserSessionResult none = runtime_.block_on(run_in_user_session(command_of(protocol::CommandType::Shell{}), 5, options()));
  EXPECT_EQ(none.exit_code, -1);
  EXPECT_EQ(none.stdout_text, "");
  EXPECT_EQ(none.stderr_text.rfind("Watchdog pipe error: Failed to open watchdog pipe: ", 0), 0u) << none.stderr_text;

  // The reply is awaited the time-out (0 s here) and the margin (300 ms).
  const UserSessionResult silent = run(command_of(protocol::CommandType::Shell{}), std::nullopt, 0);
  EXPECT_EQ(silent.exit_code, -1);
  EXPECT_EQ(silent.stderr_text, "Watchdog pipe error: Timed out waiting for watchdog response");
}

// The command runner takes this path for every type in the user's context.
TEST_F(UserSession, TheRunnerSendsUserSessionCommandsToTheWatchdog) {
  // The command goes through execute_command and not run_in_user_session. No server is open, so
  // the result carries the pipe-open error, which shows that the runner took the watchdog path for
  // a Python command in the user's context.
  protocol::CommandPayload command = command_of(protocol::CommandType::Python{});
  command.timeout_seconds = 5;
  const protocol::CommandResultPayload r = runtime_.block_on(execute_command(command));
  // The runner copies the command's id into its result.
  EXPECT_EQ(r.command_id, command.id);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text.rfind("Watchdog pipe error: Failed to open watchdog pipe: ", 0), 0u) << r.stderr_text;
}

}  // namespace
}  // namespace kestrum::commands
