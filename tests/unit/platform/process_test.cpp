/*
 * Tests the launching of child processes and the collecting of their results. Each test starts a
 * helper program found next to the test binary; its arguments are a list of steps, such as writing
 * output, sleeping, exiting with a code, or starting a grandchild that appends to a heartbeat
 * file. run_process and ChildProcess::wait are awaited on a private io_context, and the
 * ProcessOutcome they yield carries the kind of ending, the exit code and the captured stdout and
 * stderr. Whether a process tree lives or was ended is judged by whether its heartbeat file still
 * grows, and trees that survive are killed by process group at the end.
 */
#include "platform/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/self_exe.h"
#include "temp_dir.h"

namespace kestrum::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = ProcessOutcome::Kind;

// resolve_program finds this name in the test binary's own folder, as the last check of
// ProgramsAreNeverTakenFromTheCurrentFolder shows.
constexpr char kHelper[] = "kestrum-child-helper";

ProcessSpec helper(std::vector<std::string> steps) {
  ProcessSpec spec;
  spec.program = kHelper;
  // The helper reads these arguments as its list of steps.
  spec.args = std::move(steps);
  return spec;
}

ProcessOutcome run(ProcessSpec spec) {
  asio::io_context io;
  std::optional<ProcessOutcome> outcome;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { outcome = co_await run_process(std::move(spec)); },
                 asio::detached);
  // The coroutine is the context's only work, so run returns only after the outcome is stored,
  // which the dereference below relies on.
  io.run();
  return std::move(*outcome);
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  // A missing file reads as size 0, the same as a heartbeat that has not started.
  return ec ? 0 : n;
}

// The heartbeat file of a grandchild: it grew while the tree lived and stops
// growing once the tree is ended.
void expect_heartbeat_stopped(const fs::path& file) {
  EXPECT_GT(size_of(file), 0u) << "the grandchild never beat";
  // The first sleep lets a beat already under way land, so only growth in the following 400 ms
  // counts as a living tree.
  std::this_thread::sleep_for(200ms);
  const auto before = size_of(file);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(size_of(file), before) << "the grandchild is still running";
}

// The heartbeat file of a grandchild that must still be running.
void expect_heartbeat_goes_on(const fs::path& file) {
  const auto before = size_of(file);
  bool grew = false;
  // A living tree gets up to 500 checks 10 ms apart, about five seconds, to show one more beat.
  for (int i = 0; i < 500 && !grew; ++i) {
    std::this_thread::sleep_for(10ms);
    grew = size_of(file) > before;
  }
  EXPECT_TRUE(grew) << "the grandchild was ended";
}

void wait_for_beats(const fs::path& file) {
  // This waits up to about two seconds for the first beat. It asserts nothing, so a tree that
  // never beats is caught by the caller's checks.
  for (int i = 0; i < 200 && size_of(file) == 0; ++i) std::this_thread::sleep_for(10ms);
}

long peak_resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST(Process, ExitCodesAndOutputsApart) {
  struct Case {
    std::vector<std::string> steps;
    std::int32_t code;
    std::string out, err;
  };
  // Each case gives the helper's steps, the expected exit code and the bytes expected on each
  // stream. The crash case still counts as exited, with code -1, and keeps the output written
  // before it. The second expected literal is split after \xff because a hex escape would
  // otherwise swallow the following b.
  const Case cases[] = {
      {{"out", "hello", "err", "oops", "exit", "3"}, 3, "hello", "oops"},
      {{"out", "a\\xffb\\n"}, 0, "a\xff" "b\n", ""},
      {{"err", "only", "exit", "255"}, 255, "", "only"},
      {{"out", "partial", "crash"}, -1, "partial", ""},
  };
  for (const Case& c : cases) {
    const ProcessOutcome o = run(helper(c.steps));
    // steps[1] labels each case in failure messages, since every case has at least two steps.
    ASSERT_EQ(o.kind, Kind::exited) << c.steps[1];
    EXPECT_EQ(o.exit_code, c.code) << c.steps[1];
    EXPECT_EQ(o.out.bytes, c.out);
    EXPECT_EQ(o.err.bytes, c.err);
    EXPECT_FALSE(o.out.truncated || o.err.truncated);
  }
}

TEST(Process, OutputTextReplacesAndCutsAtCharacterBoundaries) {
  struct Case {
    std::string bytes;
    std::size_t max;
    std::string text;
  };
  // Each case gives input bytes, a byte limit and the expected text. A two-byte sequence, t and a
  // two-byte sequence make 5 bytes: a limit of 5 keeps all of them, while a limit of 4 keeps 3
  // because the second sequence would be split. Likewise, a four-byte sequence under a limit of 3
  // leaves nothing.
  const Case cases[] = {
      {"a\xff" "b", SIZE_MAX, "a\xEF\xBF\xBD" "b"},
      {"\xC3\xA9t\xC3\xA9", 5, "\xC3\xA9t\xC3\xA9"},
      {"\xC3\xA9t\xC3\xA9", 4, "\xC3\xA9t"},
      {"a\xE2\x82\xAC", 3, "a"},
      {"\xF0\x9F\x98\x80", 3, ""},
      {"abc", 0, ""},
      // A cut decoded text counts the replacement's three bytes.
      {"\xff\xff", 4, "\xEF\xBF\xBD"},
  };
  // output_text must never split a multi-byte sequence, and invalid bytes are replaced before the
  // limit is applied.
  for (const Case& c : cases) EXPECT_EQ(output_text(c.bytes, c.max), c.text) << c.bytes << " " << c.max;
}

TEST(Process, ArgumentsEnvironmentAndWorkingFolderReachTheChild) {
  test::TempDir dir("kestrum-process");
  // The helper prints the probe variable, a bar, the working folder and a newline, then each
  // remaining argument in brackets on its own line, so the empty argument must survive as [].
  ProcessSpec spec = helper({"env", "KESTRUM_RUNNER_PROBE", "out", "|", "cwd", "out", "\\n", "args", "a b", "",
                             "\"q\"", "back\\slash"});
  // The variable is given twice and the later value must win; the = inside it must not split the
  // value.
  spec.env = {{"KESTRUM_RUNNER_PROBE", "first"}, {"KESTRUM_RUNNER_PROBE", "value with = sign"}};
  spec.working_dir = dir.path();
  const ProcessOutcome o = run(std::move(spec));
  ASSERT_EQ(o.kind, Kind::exited);
  // The expected folder is made canonical because the child reports its resolved working folder,
  // which can differ from the temporary path through symlinks.
  EXPECT_EQ(o.out.bytes, "value with = sign|" + fs::canonical(dir.path()).string() +
                             "\n[a b]\n[]\n[\"q\"]\n[back\\slash]\n");
}

TEST(Process, OutputsAreCappedAndDrained) {
  // Small caps: the child writes 1 MiB to stdout and is never blocked.
  ProcessSpec spec = helper({"spam", "1", "err", "0123456789", "exit", "4"});
  spec.stdout_cap = 1000;
  spec.stderr_cap = 4;
  const ProcessOutcome small = run(std::move(spec));
  ASSERT_EQ(small.kind, Kind::exited);
  // An exit code of 4 shows the child ran past its 1 MiB of output, so the excess was read and
  // dropped rather than left to fill the pipe.
  EXPECT_EQ(small.exit_code, 4);
  EXPECT_EQ(small.out.bytes, std::string(1000, 'x'));
  EXPECT_TRUE(small.out.truncated);
  EXPECT_EQ(small.err.bytes, "0123");
  EXPECT_TRUE(small.err.truncated);

  // 200 MB at the default cap: what is kept is the cap, and memory stays flat.
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak count
  const long before = peak_resident_kb();
  const ProcessOutcome big = run(helper({"spam", "200"}));
  const long growth_kb = peak_resident_kb() - before;
  ASSERT_EQ(big.kind, Kind::exited);
  // Of the 200 MB written, kDefaultOutputCap bytes are kept, and the peak resident size may grow
  // by less than 16 MiB (16 * 1024 kB).
  EXPECT_EQ(big.out.bytes.size(), kDefaultOutputCap);
  EXPECT_TRUE(big.out.truncated);
  EXPECT_LT(growth_kb, 16 * 1024);
}

// While the child itself runs, a time-out, a cancel, kill() and a drop each
// end its whole tree; a tree meant to outlive the agent survives the drop
// (the agent's runtime ending) and nothing else.
TEST(Process, TimeOutCancelKillAndDropEachEndTheTree) {
  enum class How { time_out, cancel, kill, drop };
  for (bool outlives_agent : {false, true}) {
    // Two settings times four ways make eight runs, each with its own folder, context and child.
    for (How how : {How::time_out, How::cancel, How::kill, How::drop}) {
      // The trace shows the enum's index, 0 to 3, plus the outliving flag.
      SCOPED_TRACE(std::to_string(static_cast<int>(how)) + (outlives_agent ? " outliving the agent" : ""));
      test::TempDir dir("kestrum-process");
      const fs::path beats = dir.path() / "beats";
      asio::io_context io;
      asio::cancellation_signal cancel;
      std::optional<ProcessOutcome> outcome;
      ProcessSpec spec = helper({"out", "before", "grandchild", beats.string(), "sleep", "60000"});
      spec.outlives_agent = outlives_agent;
      // The time-out is 500 ms against a 60-second sleep; the other ways end the child after 50 ms
      // through the timer below.
      if (how == How::time_out) spec.timeout = 500ms;
      auto child = ChildProcess::start(io.get_executor(), std::move(spec));
      ASSERT_TRUE(child.ok());
      // The pid doubles as the process group id for kill(-group, SIGKILL). That call relies on the
      // child leading its own group, and it ends every process in that group.
      const auto group = static_cast<pid_t>(child->pid());
      // Waiting for the first beat makes sure the grandchild exists before the tree is ended, so a
      // stopped heartbeat means it was killed and not that it never started.
      wait_for_beats(beats);
      if (how == How::drop) {
        { ChildProcess dropped = std::move(*child); }
        // This runs any work left on the context after the drop, before the heartbeat is judged.
        io.run();
        // A surviving tree is killed by group right after the check, so it does not outlive the
        // test.
        if (outlives_agent) {
          expect_heartbeat_goes_on(beats);
          ::kill(-group, SIGKILL);
        } else {
          expect_heartbeat_stopped(beats);
        }
        // A dropped child never reaches the wait below.
        continue;
      }
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { outcome = co_await child->wait(); },
                     asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      asio::steady_timer timer(io, 50ms);
      // The timer fires 50 ms in, well before the 500 ms time-out, so the cancel and kill cases
      // end the child first; in the time-out case it does nothing.
      timer.async_wait([&](auto) {
        if (how == How::cancel) cancel.emit(asio::cancellation_type::terminal);
        if (how == How::kill) child->kill();
      });
      io.run();
      ASSERT_TRUE(outcome);
      // kill() reports the same cancelled kind as a terminal cancellation.
      EXPECT_EQ(outcome->kind, how == How::time_out ? Kind::timed_out : Kind::cancelled);
      // The held child: it is the end of the wait, not the drop, that ended the tree.
      expect_heartbeat_stopped(beats);
      // Output written before the end is kept after a time-out or a kill; the cancel case does not
      // check it.
      if (how != How::cancel) EXPECT_EQ(outcome->out.bytes, "before");
    }
  }
}

// The result is the child's own: its exit code and outputs come once it has
// exited, although a process it started holds both pipes; that process runs
// on, through the end of the wait and the drop of the run, time-out or not.
TEST(Process, TheChildsExitIsTheResultAndWhatItStartedRunsOn) {
  // Each check runs once without a time-out and once with one.
  for (bool with_time_out : {false, true}) {
    SCOPED_TRACE(with_time_out);
    test::TempDir dir("kestrum-process");
    const fs::path beats = dir.path() / "beats";
    asio::io_context io;
    pid_t group = 0;
    std::optional<ProcessOutcome> outcome;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      ProcessSpec spec = helper({"grandchild", beats.string(), "out", "launched", "err", "e", "exit", "3"});
      // Far beyond the grace after the exit: reaching it would be the fault.
      if (with_time_out) spec.timeout = 120s;
      auto child = ChildProcess::start(co_await asio::this_coro::executor, std::move(spec));
      group = static_cast<pid_t>(child->pid());
      outcome = co_await child->wait();
    }, asio::detached);
    io.run();
    ASSERT_TRUE(outcome);
    // exited rather than timed_out shows that the outcome came from the child's own exit.
    EXPECT_EQ(outcome->kind, Kind::exited);
    EXPECT_EQ(outcome->exit_code, 3);
    EXPECT_EQ(outcome->out.bytes, "launched");
    EXPECT_EQ(outcome->err.bytes, "e");
    wait_for_beats(beats);
    // The grandchild must keep beating after the wait and after the coroutine's child object is
    // gone; its group is killed next.
    expect_heartbeat_goes_on(beats);
    ::kill(-group, SIGKILL);
  }
}

// A limit longer than the steady clock can count from now is no limit: it
// must not wrap into one that ends the child at once.
TEST(Process, ATimeOutBeyondTheClockIsNoLimit) {
  // 10'000'000'000'000 ms is about 317 years, more than a signed 64-bit count of nanoseconds spans
  // (about 292 years); max() is the extreme of the same overflow.
  for (std::chrono::milliseconds limit : {std::chrono::milliseconds(10'000'000'000'000),
                                          std::chrono::milliseconds::max()}) {
    // The child sleeps briefly and then writes done, so an exited outcome with that output shows
    // no time-out fired.
    ProcessSpec spec = helper({"sleep", "300", "out", "done"});
    spec.timeout = limit;
    const ProcessOutcome o = run(std::move(spec));
    ASSERT_EQ(o.kind, Kind::exited) << limit.count();
    EXPECT_EQ(o.out.bytes, "done");
  }
}

TEST(Process, DetachedTreeRunsOnAfterTheWaitEnds) {
  test::TempDir dir("kestrum-process");
  const fs::path beats = dir.path() / "beats";
  asio::io_context io;
  std::uint32_t pid = 0;
  std::optional<ProcessOutcome> outcome;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    ProcessSpec spec = helper({"grandchild", beats.string(), "sleep", "60000"});
    spec.timeout = 300ms;
    auto child = ChildProcess::start(co_await asio::this_coro::executor, std::move(spec));
    pid = child->pid();
    // After detach, the time-out still ends the wait with timed_out, but the tree is left running.
    child->detach();
    outcome = co_await child->wait();
  }, asio::detached);
  io.run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, Kind::timed_out);
  wait_for_beats(beats);
  const auto before = size_of(beats);
  std::this_thread::sleep_for(300ms);
  // Growth over 300 ms after the wait proves the grandchild survived, and its group is killed
  // afterwards.
  EXPECT_GT(size_of(beats), before);
  ::kill(-static_cast<pid_t>(pid), SIGKILL);
}

TEST(Process, AShortChildEndsWhileALongOneRunsBeside) {
  asio::io_context io;
  bool long_done = false;
  std::optional<ProcessOutcome> short_outcome;
  bool long_running_when_short_ended = false;
  // The long child is started outside any coroutine, before run, with a 60-second sleep.
  auto long_child = ChildProcess::start(io.get_executor(), helper({"out", "long", "sleep", "60000"}));
  ASSERT_TRUE(long_child.ok());
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await long_child->wait();
    long_done = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Built before the co_await: GCC 12 cannot keep an initializer list in one.
    ProcessSpec spec = helper({"out", "short"});
    short_outcome = co_await run_process(std::move(spec));
    // The short child's outcome arrives while the long child's wait is still pending.
    long_running_when_short_ended = !long_done;
    // Without this kill, io.run would not return until the long child's 60-second sleep ended.
    long_child->kill();
  }, asio::detached);
  io.run();
  ASSERT_TRUE(short_outcome);
  EXPECT_EQ(short_outcome->out.bytes, "short");
  EXPECT_TRUE(long_running_when_short_ended);
}

TEST(Process, ProgramsAreNeverTakenFromTheCurrentFolder) {
  test::TempDir dir("kestrum-process");
  // Each script prints impostor, so any output from one of them would show that the current folder
  // was searched.
  auto make_script = [&](const std::string& name) {
    const fs::path p = dir.path() / name;
    std::ofstream(p) << "#!/bin/sh\necho impostor\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  make_script("sh");
  make_script("kestrum-only-here");
  make_script(std::string(kHelper));
  const fs::path previous = fs::current_path();
  // The impostors sit in the current folder only for the four runs that follow.
  fs::current_path(dir.path());

  ProcessSpec sh;
  sh.program = "sh";
  sh.args = {"-c", "echo real"};
  const ProcessOutcome shell = run(sh);
  const ProcessOutcome own = run(helper({"out", "real"}));
  const ProcessOutcome missing = run(ProcessSpec{.program = "kestrum-only-here"});
  const ProcessOutcome absent = run(ProcessSpec{.program = "/nonexistent/kestrum-tool"});
  // The folder is restored before the assertions, because a failing ASSERT returns early and would
  // leave the process in the temporary folder.
  fs::current_path(previous);

  EXPECT_EQ(shell.out.bytes, "real\n");
  EXPECT_EQ(own.out.bytes, "real");
  // A name found only in the current folder fails to start, and so does an absolute path that does
  // not exist.
  ASSERT_EQ(missing.kind, Kind::failed_to_start);
  EXPECT_EQ(missing.start_error->message(), "Program not found: kestrum-only-here");
  ASSERT_EQ(absent.kind, Kind::failed_to_start);
  EXPECT_EQ(absent.start_error->message(), "Program not found: /nonexistent/kestrum-tool");
  EXPECT_EQ(resolve_program(kHelper), current_exe_path()->parent_path() / kHelper);
}

// A PATH of the child's own environment is where its program is looked up;
// a relative entry (the current folder) still is not.
TEST(Process, TheChildsOwnPathFindsItsProgram) {
  test::TempDir dir("kestrum-process");
  const fs::path tool = dir.path() / "kestrum-path-only";
  std::ofstream(tool) << "#!/bin/sh\necho \"found $1\"\n";
  fs::permissions(tool, fs::perms::owner_all);
  // The relative entry comes first and must be skipped. The tool is found through the absolute
  // folder after it and gets it as $1.
  ProcessSpec spec{.program = "kestrum-path-only", .args = {"it"}, .env = {{"PATH", "relative:" + dir.path().string()}}};
  const ProcessOutcome found = run(spec);
  ASSERT_EQ(found.kind, Kind::exited);
  EXPECT_EQ(found.out.bytes, "found it\n");
  spec.env = {{"PATH", "."}};
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  // A PATH of only "." does not find the tool, even though it sits in the current folder.
  const ProcessOutcome relative = run(spec);
  fs::current_path(previous);
  EXPECT_EQ(relative.kind, Kind::failed_to_start);
  // With no env given, the lookup uses the agent's own PATH, which lacks the temporary folder.
  EXPECT_EQ(run(ProcessSpec{.program = "kestrum-path-only"}).kind, Kind::failed_to_start) << "not on the agent's PATH";
}

TEST(Process, ArgumentsAreQuotedByTheStandardRules) {
  // Each pair is an argument and its quoted form. Quotes are added only when the argument is empty
  // or holds a space, and an inner quote gets a backslash. Backslashes right before the closing
  // quote are doubled, while backslashes elsewhere stay as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"x y", "\"x y\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"a\\b", "a\\b"},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(quote_argument(arg), quoted) << arg;
}

}  // namespace
}  // namespace kestrum::platform
