// The Claude Code runner with a recording stand-in of the tool first on PATH
// and an allowed folder of the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <regex>

#include "actions/claude.h"
#include "actions/stand_ins.h"
#include "entry/runtime.h"
#include "session/task.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
using claude::ClaudeOutcome;
using claude::ClaudeTaskRequest;
using claude::ClaudeTaskResult;
using claude::ClaudeTaskStatus;

// An outcome holds a string only when the task was refused before the tool ran. A run gives
// "<ran>" instead, so an EXPECT_EQ against a refusal text shows that case plainly.
std::string refusal(const ClaudeOutcome& o) {
  const auto* text = std::get_if<std::string>(&o);
  return text ? *text : "<ran>";
}

class Claude : public ::testing::Test {
 protected:
  // Lays out the tree under root_: test is the allowed folder, holding sub, notes.txt, link.txt
  // (pointing at root's secret.txt) and out (leading to the sibling test2). The claude script
  // prints its folder, then branches on its last argument, the task: fail writes two lines to
  // stderr and exits 2, wait… loops until $BIN/go exists, hang heartbeats and sleeps, and swap
  // moves sub aside, links sub to root's outside and prints each file named after --file.
  Claude() {
    base_ = root_.path() / "test";
    std::filesystem::create_directories(base_ / "sub");
    std::filesystem::create_directories(root_.path() / "test2");
    std::ofstream(base_ / "notes.txt") << "n";
    std::ofstream(root_.path() / "secret.txt") << "s";
    std::filesystem::create_symlink(root_.path() / "secret.txt", base_ / "link.txt");
    // A folder link inside the allowed folder that leads out of it.
    std::filesystem::create_directory_symlink(root_.path() / "test2", base_ / "out");
    // Prints its folder and arguments; the task text chooses what else.
    stand_ins_.add("claude", R"(pwd; last=""; for a in "$@"; do last="$a"; done
case "$last" in
  fail) printf 'e1\r\ne2\n' >&2; exit 2;;
  wait*) while [ ! -e "$BIN/go" ]; do sleep 0.02; done;;
  hang) )" + heartbeat_command(stand_ins_.tmp() / "heartbeat") + R"( sleep 30;;
  swap) mv sub sub.checked && ln -s ')" + (root_.path() / "outside").string() + R"(' sub
    file=""; for a in "$@"; do [ -n "$file" ] && cat "$a"; file=""; [ "$a" = --file ] && file=1; done; true;;
esac)");
  }
  // Blocks the calling thread on runtime_ until the task finishes or is refused.
  ClaudeOutcome run(claude::ClaudeExecutor& executor, ClaudeTaskRequest request) {
    return runtime_.block_on(executor.execute_claude_task(std::move(request)));
  }
  // Default settings, except that the allowed folder is base_.
  claude::ClaudeSettings settings() const {
    claude::ClaudeSettings s;
    s.allowed_directory = base_.string();
    return s;
  }

  Runtime runtime_{3};
  StandIns stand_ins_;
  TempDir root_{"kestrum-claude"};
  // Set in the constructor body, once root_ exists.
  std::filesystem::path base_;
};

TEST_F(Claude, RefusalsBeforeAnythingRuns) {
  const std::string b = base_.string();
  const std::string r = root_.path().string();
  // One character over the 10000 allowed; RunsInTheCanonicalFolderWithItsArguments runs a task of
  // exactly 10000.
  const std::string padded(10001, 'x');
  struct Case {
    std::optional<std::string> dir;
    std::string task;
    std::vector<std::string> files;
    std::string text;
  };
  // Each message repeats the path as given, before it is resolved. Both `..` from base and paths
  // through the out link resolve outside: base/out/.. resolves through test2 to root, not to base.
  // Relative context files are resolved against base. A task made only of spaces, a tab and U+2003
  // counts as empty. For "a;b&c" the message names '&', although ';' comes first in the text.
  const std::vector<Case> cases = {
      {r + "/test2", "t", {}, "[ERROR] Working directory '" + r + "/test2' is outside allowed path '" + b + "'"},
      {b + "/../test2", "t", {}, "[ERROR] Working directory '" + b + "/../test2' is outside allowed path '" + b + "'"},
      {b + "/notes.txt", "t", {}, "[ERROR] Working directory '" + b + "/notes.txt' does not exist or is not a directory"},
      {b + "/out", "t", {}, "[ERROR] Working directory '" + b + "/out' is outside allowed path '" + b + "'"},
      {b + "/out/..", "t", {}, "[ERROR] Working directory '" + b + "/out/..' is outside allowed path '" + b + "'"},
      {"", "t", {}, "[ERROR] Invalid working directory '': No such file or directory (os error 2)"},
      {b + "/none", "t", {}, "[ERROR] Invalid working directory '" + b + "/none': No such file or directory (os error 2)"},
      {std::nullopt, " \t\xE2\x80\x83", {}, "[ERROR] Task cannot be empty"},
      {std::nullopt, padded, {}, "[ERROR] Task exceeds maximum length of 10000 characters"},
      {std::nullopt, "a;b&c", {}, "[ERROR] Task contains forbidden character '&' that could be used for command injection"},
      {std::nullopt, "line\n", {}, "[ERROR] Task contains forbidden character '\n' that could be used for command injection"},
      {std::nullopt, "t", {"missing.txt"}, "[ERROR] Context file '" + b + "/missing.txt' does not exist"},
      {std::nullopt, "t", {"sub"}, "[ERROR] Context file '" + b + "/sub' is not a file"},
      {std::nullopt, "t", {r + "/secret.txt"},
       "[ERROR] Context file '" + r + "/secret.txt' is outside allowed path '" + b + "'"},
      {std::nullopt, "t", {"link.txt"}, "[ERROR] Context file '" + b + "/link.txt' is outside allowed path '" + b + "'"},
      {std::nullopt, "t", {"out/../secret.txt"},
       "[ERROR] Context file '" + b + "/out/../secret.txt' is outside allowed path '" + b + "'"},
      {std::nullopt, "t", {"../secret.txt"},
       "[ERROR] Context file '" + b + "/../secret.txt' is outside allowed path '" + b + "'"},
  };
  // Each case gets a fresh executor: refused starts count toward the hourly limit of 10, and the
  // 17 cases would otherwise run into it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    claude::ClaudeExecutor executor(settings());
    EXPECT_EQ(refusal(run(executor, {30, c.task, c.dir, c.files})), c.text);
  }
  claude::ClaudeSettings missing_base = settings();
  // A base folder that does not exist is refused before the working folder, which does exist, is
  // looked at.
  missing_base.allowed_directory = r + "/gone";
  claude::ClaudeExecutor executor(missing_base);
  EXPECT_EQ(refusal(run(executor, {30, "t", r + "/test2", {}})),
            "[ERROR] Failed to resolve allowed base directory: No such file or directory (os error 2)");
  // calls() records one bracketed line per argument and `---` after each start; an empty record
  // means the tool never ran.
  EXPECT_EQ(stand_ins_.calls("claude"), "") << "nothing was started";
}

TEST_F(Claude, RunsInTheCanonicalFolderWithItsArguments) {
  claude::ClaudeExecutor executor(settings());
  const std::string exact(10000, 'x');
  // base/sub/.. resolves to base. Both context files, one relative and one through sub/.., resolve
  // to the same notes.txt, which is then listed twice.
  const ClaudeOutcome ok =
      run(executor, {30, exact, base_.string() + "/sub/..", std::vector<std::string>{"notes.txt", base_.string() + "/sub/../notes.txt"}});
  const auto& result = std::get<ClaudeTaskResult>(ok);
  EXPECT_EQ(result.status, ClaudeTaskStatus::Completed);
  const std::string notes = (base_ / "notes.txt").string();
  // The output is the script's pwd line, the canonical folder, without its newline.
  EXPECT_EQ(result.output, base_.string()) << "started in the folder that passed the check";
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.context_files, (std::vector<std::string>{notes, notes}));
  // The tool is given the agent's own descriptors of the files it checked.
  const std::string held = "\\[/proc/" + std::to_string(::getpid()) + "/fd/[0-9]+\\]\n";
  const std::string calls = stand_ins_.calls("claude");
  // Each argument is recorded in brackets, one per line: the file options come first, then
  // --print, and the task last.
  const std::string tail = "[--print]\n[" + exact + "]\n---\n";
  ASSERT_GT(calls.size(), tail.size());
  EXPECT_EQ(calls.substr(calls.size() - tail.size()), tail);
  // Two --file options, each naming one of the agent's own open descriptors under /proc rather
  // than the path text.
  EXPECT_TRUE(std::regex_match(calls.substr(0, calls.size() - tail.size()),
                               std::regex("\\[--file\\]\n" + held + "\\[--file\\]\n" + held)))
      << calls.substr(0, 200);

  const ClaudeOutcome failed = run(executor, {30, "fail", std::nullopt, std::nullopt});
  const auto& f = std::get<ClaudeTaskResult>(failed);
  EXPECT_EQ(f.status, ClaudeTaskStatus::Failed);
  EXPECT_EQ(f.output, base_.string());
  // stderr's "e1\r\ne2\n" becomes two lines joined with "\n", with the carriage return gone, after
  // the exit code.
  EXPECT_EQ(f.error, "[ERROR] Claude Code exited with code 2: e1\ne2");
}

// The folder on the way to a context file is swapped for a link out of the
// allowed folder after the check, by the tool itself just before it reads:
// what it reads is still the file that was checked.
TEST_F(Claude, AFolderSwappedForALinkAfterTheCheckDoesNotRedirectTheTool) {
  std::filesystem::create_directories(root_.path() / "outside");
  std::ofstream(root_.path() / "outside" / "win.ini") << "outside\n";
  std::ofstream(base_ / "sub" / "win.ini") << "checked\n";
  claude::ClaudeExecutor executor(settings());
  // The swap script replaces sub with a link to outside before reading, yet the file named after
  // --file is still read through the descriptor opened at the check.
  const ClaudeOutcome outcome = run(executor, {30, "swap", std::nullopt, std::vector<std::string>{"sub/win.ini"}});
  const auto& result = std::get<ClaudeTaskResult>(outcome);
  EXPECT_EQ(result.status, ClaudeTaskStatus::Completed) << result.error.value_or("");
  // pwd's line, then the checked file's content, with the lines joined by "\n".
  EXPECT_EQ(result.output, base_.string() + "\nchecked");
  EXPECT_EQ(result.context_files, std::vector<std::string>{(base_ / "sub" / "win.ini").string()});
  ASSERT_TRUE(std::filesystem::is_symlink(base_ / "sub")) << "the tool made the swap";
}

TEST_F(Claude, TimeOutEndsTheToolsTree) {
  claude::ClaudeExecutor executor(settings());
  // A 1 s timeout, where the hang script would sleep 30 s.
  const ClaudeOutcome o = run(executor, {1, "hang", std::nullopt, std::nullopt});
  const auto& r = std::get<ClaudeTaskResult>(o);
  EXPECT_EQ(r.status, ClaudeTaskStatus::TimedOut);
  // A timed-out run keeps no output.
  EXPECT_EQ(r.output, std::nullopt);
  EXPECT_EQ(r.error, "[ERROR] Claude Code execution timed out after 1 seconds");
  // The heartbeat stopped, so the whole process tree was ended, not only the tool.
  EXPECT_TRUE(heartbeat_stopped(stand_ins_.tmp() / "heartbeat"));
}

TEST_F(Claude, HourlyLimitCountsEveryAdmittedStart) {
  claude::ClaudeSettings s = settings();
  // Shrinks the rate limit's hour to 400 ms, so the window can pass within the test.
  s.hour = 400ms;
  claude::ClaudeExecutor executor(s);
  // Starts refused by a later check still count.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(refusal(run(executor, {30, "", std::nullopt, std::nullopt})), "[ERROR] Task cannot be empty");
  // The eleventh start is refused by the limit, even with a valid task.
  EXPECT_EQ(refusal(run(executor, {30, "t", std::nullopt, std::nullopt})),
            "[ERROR] Rate limit exceeded: Maximum 10 tasks per hour");
  // After 450 ms all ten starts are out of the 400 ms window, so an empty task passes the rate
  // check again and reaches the empty check.
  std::this_thread::sleep_for(450ms);
  EXPECT_EQ(refusal(run(executor, {30, "", std::nullopt, std::nullopt})), "[ERROR] Task cannot be empty")
      << "admitted again once the oldest start has left the window";
}

TEST_F(Claude, AtMostTwoAtATimeAndACancelGivesThePlaceBack) {
  claude::ClaudeExecutor executor(settings());
  // Spawns the task on runtime_ without waiting for it; the coroutine holds the executor by
  // reference, so executor must outlive both handles.
  auto start = [&](std::string task) {
    return transport::spawn_task(runtime_.executor(),
                                 [](claude::ClaudeExecutor& e, std::string t) -> boost::asio::awaitable<void> {
                                   ClaudeTaskRequest request{30, std::move(t), std::nullopt, std::nullopt};
                                   co_await e.execute_claude_task(std::move(request));
                                 }(executor, std::move(task)));
  };
  // Both tasks match `wait*` and block until the go file exists, each holding a place.
  transport::TaskHandle first = start("wait1");
  transport::TaskHandle second = start("wait2");
  auto both_started = [&] {
    const std::string calls = stand_ins_.calls("claude");
    return calls.find("[wait1]") != std::string::npos && calls.find("[wait2]") != std::string::npos;
  };
  // Waits up to 2 s until both starts appear in the recorded calls.
  for (int i = 0; i < 200 && !both_started(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(both_started());
  EXPECT_EQ(refusal(run(executor, {30, "third", std::nullopt, std::nullopt})),
            "[ERROR] Concurrent task limit exceeded: Maximum 2 tasks");
  // Aborting the first task and waiting for it to finish gives its place back, so "after" runs to
  // the end while the second still waits.
  first.abort();
  for (int i = 0; i < 200 && !first.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(std::get<ClaudeTaskResult>(run(executor, {30, "after", std::nullopt, std::nullopt})).status,
            ClaudeTaskStatus::Completed);
  EXPECT_FALSE(second.is_finished());
  // Creating go releases the second task; the join lets it finish before executor goes away.
  std::ofstream(stand_ins_.bin() / "go");
  runtime_.block_on([](transport::TaskHandle t) -> boost::asio::awaitable<int> {
    co_await t.join();
    co_return 0;
  }(second));
}

// Splits tool output into lines. A final line without a newline is kept, and exactly one "\r"
// before each "\n" is dropped. A line that is not UTF-8 ends the list, dropping that line and
// every line after it.
TEST(ClaudeOutput, Lines) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n\n", {"a\r", ""}},
      {"ok\nbad\xFF\nnever\n", {"ok"}},
  };
  for (const Case& c : cases) EXPECT_EQ(claude::output_lines(c.bytes), c.lines) << c.bytes;
}

}  // namespace
}  // namespace kestrum::test
