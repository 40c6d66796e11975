// Server commands in the system context, end to end through recording
// stand-ins of cmd, powershell.exe, python and an interpreter first on PATH.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>

#include <boost/asio/detached.hpp>

#include "actions/runner.h"
#include "actions/stand_ins.h"
#include "entry/runtime.h"
#include "session/task.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
using protocol::CommandPayload;
using protocol::CommandResultPayload;
using protocol::CommandType;

// cmd receives "/C "<command>"" as one argument and runs the command with sh.
constexpr char kCmdBody[] = R"(line="$1"; line="${line#/C \"}"; line="${line%\"}"; exec /bin/sh -c "$line")";

// Every command built here has the same id, so the id checks compare against a freshly built
// command.
CommandPayload command(CommandType type, std::string text, std::optional<std::uint64_t> timeout = std::nullopt) {
  CommandPayload c;
  c.id = protocol::Uuid::parse("0b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d").value();
  c.command_type = std::move(type);
  c.command = std::move(text);
  c.timeout_seconds = timeout;
  return c;
}

// A shell command, with an optional timeout in seconds.
CommandPayload shell(std::string text, std::optional<std::uint64_t> timeout = std::nullopt) {
  return command(CommandType{CommandType::Shell{}}, std::move(text), timeout);
}

// Installs the cmd script, which runs its command through sh.
class Commands : public ::testing::Test {
 protected:
  Commands() { stand_ins_.add("cmd", kCmdBody); }
  // Blocks on runtime_ until the command's result payload is ready.
  CommandResultPayload run(CommandPayload c) { return runtime_.block_on(commands::execute_command(std::move(c))); }

  Runtime runtime_{3};
  StandIns stand_ins_;
};

TEST_F(Commands, EachTypeRunsItsProgramWithItsArguments) {
  // Each script writes distinct output and its own exit code, so a mix-up between programs shows.
  stand_ins_.add("powershell.exe", "echo ps-out; echo ps-err >&2; exit 4");
  stand_ins_.add("python", "printf 'py'; exit 0");
  stand_ins_.add("my-interpreter", "printf 'interp'; exit 9");
  struct Case {
    CommandType type;
    std::string text;
    std::string program;
    std::string calls;
    int exit_code;
    std::string out;
    std::string err;
  };
  // Shell goes to cmd as one argument, `/C "<text>"`. PowerShell gets fixed options and a prefix
  // that sets the console output to UTF-8. Python and a named interpreter get `-c` followed by the
  // text.
  const std::vector<Case> cases = {
      // The line as written: the quotes inside stay as they are.
      {{CommandType::Shell{}}, "echo \"a  b\"; echo x", "cmd", "[/C \"echo \"a  b\"; echo x\"]\n---\n", 0,
       "a  b\nx\n", ""},
      {{CommandType::PowerShell{}}, "Get-Date", "powershell.exe",
       "[-NoProfile]\n[-NonInteractive]\n[-ExecutionPolicy]\n[Bypass]\n[-Command]\n"
       "[[Console]::OutputEncoding = [Text.Encoding]::UTF8; Get-Date]\n---\n",
       4, "ps-out\n", "ps-err\n"},
      {{CommandType::Python{}}, "print(1)", "python", "[-c]\n[print(1)]\n---\n", 0, "py", ""},
      {{CommandType::Script{"my-interpreter"}}, "x = 1", "my-interpreter", "[-c]\n[x = 1]\n---\n", 9, "interp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // Each program runs in only one case, so its whole record is exactly this case's call.
    const CommandResultPayload r = run(command(c.type, c.text));
    EXPECT_EQ(stand_ins_.calls(c.program), c.calls);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(r.stderr_text, c.err);
    EXPECT_EQ(r.command_id, command(c.type, c.text).id);
  }
}

TEST_F(Commands, OutputsAndExitCodes) {
  struct Case {
    std::string text;
    int exit_code;
    std::string out;
    std::string err;
  };
  // stdout and stderr are kept apart, and exit 255 arrives as 255.
  const std::vector<Case> cases = {
      {"printf out; printf err >&2; exit 3", 3, "out", "err"},
      {"exit 255", 255, "", ""},
      // Bytes that are not UTF-8 become U+FFFD.
      {"printf 'a\\377b'", 0, "a\xEF\xBF\xBD" "b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CommandResultPayload r = run(shell(c.text));
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(r.stderr_text, c.err);
  }
}

// `cmd /C "<command>"` is held to cmd's limit of 8191 characters, its own
// path first: a command that would pass it runs nothing.
TEST_F(Commands, ACmdLineOfItsLimitRunsAndOneMoreIsRefused) {
  // The whole line but the command's last word.
  const std::size_t around = ("\"" + (stand_ins_.bin() / "cmd").string() + "\" /C \"printf %s \"").size();
  // Sized so that the whole line `"<path>/cmd" /C "printf %s <fits>"` is exactly 8191 characters.
  // around covers the quoted path, ` /C "`, `printf %s ` and the closing quote, which is 18
  // characters plus the path; with a 20-character path, around is 38 and fits is 8153.
  const std::string fits(8191 - around, 'a');
  const CommandResultPayload ran = run(shell("printf %s " + fits));
  EXPECT_EQ(ran.exit_code, 0) << ran.stderr_text;
  // EXPECT_TRUE rather than EXPECT_EQ keeps an 8 K string out of the failure message.
  EXPECT_TRUE(ran.stdout_text == fits) << "the command did not arrive whole";

  const std::string calls_before = stand_ins_.calls("cmd");
  // One more character makes 8192: the command is refused with exit -1 and the message in stderr,
  // and cmd is never started.
  const CommandResultPayload refused = run(shell("printf %s " + fits + "a"));
  EXPECT_EQ(refused.exit_code, -1);
  EXPECT_TRUE(refused.stdout_text.empty());
  EXPECT_EQ(refused.stderr_text, "The command line for cmd would be 8192 characters, more than its limit of 8191");
  EXPECT_TRUE(stand_ins_.calls("cmd") == calls_before) << "cmd was started";
}

TEST_F(Commands, OutputIsCappedAtFiveMebibytesWithItsMarker) {
  // 5 MiB is 5242880 bytes.
  constexpr std::size_t kCap = 5 * 1024 * 1024;
  // One byte over the cap: stdout is cut to the cap, and the marker is appended after a newline.
  const CommandResultPayload over = run(shell("head -c 5242881 /dev/zero | tr '\\0' a"));
  EXPECT_EQ(over.stdout_text, std::string(kCap, 'a') + "\n[output truncated at 5MB]");
  // Output of exactly the cap is not cut and gets no marker.
  const CommandResultPayload exact = run(shell("head -c 5242880 /dev/zero | tr '\\0' a >&2"));
  EXPECT_EQ(exact.stderr_text, std::string(kCap, 'a'));
  // A cut inside a character falls back to the character's start.
  const CommandResultPayload wide = run(shell("head -c 5242879 /dev/zero | tr '\\0' a; printf '\\303\\251\\303\\251'"));
  EXPECT_EQ(wide.stdout_text, std::string(kCap - 1, 'a') + "\n[output truncated at 5MB]");
}

TEST_F(Commands, TimeOutAnswersAndEndsTheWholeTree) {
  const std::filesystem::path beat = stand_ins_.tmp() / "heartbeat";
  const auto start = std::chrono::steady_clock::now();
  // A 2 s timeout on a command that would sleep 30 s.
  const CommandResultPayload r = run(shell(heartbeat_command(beat) + " sleep 30", 2));
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.stdout_text, "");
  // A timeout answers with exit -1, no output and this message, and the duration is at least the
  // timeout.
  EXPECT_EQ(r.stderr_text, "Execution error: Command timeout");
  EXPECT_GE(r.duration_ms, 2000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The heartbeat had started, so heartbeat_stopped shows that the tree was ended rather than
  // never run.
  EXPECT_GT(file_size_or_zero(beat), 0u);
  EXPECT_TRUE(heartbeat_stopped(beat));
}

// The answer comes when the command itself has ended, with its exit code and
// outputs, although what it started in the background holds its outputs;
// that runs on to its end.
TEST_F(Commands, ACommandAnswersWhenItEndsAndWhatItStartedRunsOn) {
  const std::filesystem::path done = stand_ins_.tmp() / "m.txt";
  // The subshell sleeps 4 s in the background while the shell exits 3 at once.
  const CommandResultPayload r =
      run(shell("(sleep 4; echo bg > '" + done.string() + "') & echo launched; exit 3", 30));
  EXPECT_EQ(r.exit_code, 3) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "launched\n");
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_FALSE(std::filesystem::exists(done)) << "answered before the background work ended";
  // Waits up to 30 s for the background write, which should land about 4 s after the start.
  for (int i = 0; i < 600 && !std::filesystem::exists(done); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::filesystem::exists(done)) << "the background work was ended";
}

// The agent's end (its runtime dropped mid-run) leaves a system command
// running to its end.
TEST_F(Commands, TheAgentsEndLeavesACommandRunning) {
  const std::filesystem::path beat = stand_ins_.tmp() / "heartbeat";
  // The shell writes its pid here; after the check the test sends SIGKILL to the process group
  // with that id, so nothing outlives the test.
  const std::filesystem::path group = stand_ins_.tmp() / "group";
  {
    // A runtime of the test's own, destroyed at the end of this block while the command still
    // sleeps.
    Runtime agent{2};
    // With detached, nothing waits on the command; only the runtime runs it.
    boost::asio::co_spawn(agent.executor(),
                          commands::execute_command(shell("echo $$ > '" + group.string() + "'; " +
                                                          heartbeat_command(beat) + " sleep 30")),
                          boost::asio::detached);
    for (int i = 0; i < 400 && file_size_or_zero(beat) == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(file_size_or_zero(beat), 0u);
  }
  // The heartbeat still runs after the runtime is gone.
  EXPECT_FALSE(heartbeat_stopped(beat));
  ::kill(-std::stoi(read_text_file(group)), SIGKILL);
}

TEST_F(Commands, CancelEndsTheWholeTree) {
  const std::filesystem::path beat = stand_ins_.tmp() / "heartbeat";
  // spawn_task returns a handle that can abort the coroutine running the command.
  transport::TaskHandle task = transport::spawn_task(
      runtime_.executor(), [](CommandPayload c) -> boost::asio::awaitable<void> {
        co_await commands::execute_command(std::move(c));
      }(shell(heartbeat_command(beat) + " sleep 30")));
  for (int i = 0; i < 200 && file_size_or_zero(beat) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(file_size_or_zero(beat), 0u);
  // Aborts the task while the command sleeps, then waits up to 2 s for the task to finish.
  task.abort();
  for (int i = 0; i < 200 && !task.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(heartbeat_stopped(beat));
}

TEST_F(Commands, ShortCommandAnswersWhileALongOneRuns) {
  // The long command runs on another thread, but on the same runtime_.
  auto long_one = std::async(std::launch::async, [&] { return run(shell("sleep 2; echo long")); });
  std::this_thread::sleep_for(100ms);
  const CommandResultPayload quick = run(shell("echo quick"));
  EXPECT_EQ(quick.stdout_text, "quick\n");
  // wait_for(0s) returns at once; a timeout status means the long command had not yet answered
  // when the quick one did.
  EXPECT_EQ(long_one.wait_for(0s), std::future_status::timeout) << "the long command is still running";
  EXPECT_EQ(long_one.get().stdout_text, "long\n");
}

TEST_F(Commands, CommandsThatCannotStart) {
  // An interpreter that is not on PATH, and a shell command holding a NUL byte (the explicit
  // length keeps the "\0b" part), both fail to start.
  const std::vector<CommandPayload> cases = {
      command(CommandType{CommandType::Script{"kestrum-no-such-interpreter"}}, "x"),
      shell(std::string("echo a\0b", 8)),
  };
  for (const CommandPayload& c : cases) {
    const CommandResultPayload r = run(c);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "Execution error: Failed to execute command");
  }
  EXPECT_EQ(stand_ins_.calls("cmd"), "") << "a NUL character stops the command before anything starts";
}

TEST_F(Commands, ClaudeTasksMapTheRunnersOutcome) {
  TempDir base("kestrum-claude-base");
  claude::ClaudeSettings settings;
  settings.allowed_directory = base.path().string();
  claude::ClaudeExecutor executor(settings);
  // The script branches on its second argument, the task after --print: ok prints done, fail
  // prints to both streams and exits 2, and anything else sleeps.
  stand_ins_.add("claude", R"(case "$2" in ok) echo done; exit 0;; fail) echo part; echo bad >&2; exit 2;; *) sleep 30;; esac)");
  struct Case {
    std::string task;
    std::optional<std::uint64_t> timeout;
    int exit_code;
    std::string out;
    std::string err;
  };
  // Completed maps to exit 0 with the output in stdout. Failed maps to exit 1 with both the output
  // and the error. A time-out maps to 124 with only the error, and a refusal to -1 with the
  // refusal text.
  const std::vector<Case> cases = {
      {"ok", std::nullopt, 0, "done", ""},
      {"fail", std::nullopt, 1, "part", "[ERROR] Claude Code exited with code 2: bad"},
      {"hang", 1, 124, "", "[ERROR] Claude Code execution timed out after 1 seconds"},
      {"a;b", std::nullopt, -1, "",
       "[ERROR] Task contains forbidden character ';' that could be used for command injection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    // The command's timeout_seconds becomes the task's timeout, so 1 gives "after 1 seconds".
    const CommandResultPayload r = runtime_.block_on(
        commands::execute_command_with(command(CommandType{CommandType::ClaudeTask{c.task, {}, {}}}, "", c.timeout),
                                       executor));
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(r.stderr_text, c.err);
  }
}

}  // namespace
}  // namespace kestrum::test
