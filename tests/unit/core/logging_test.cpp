/*
 * Checks the agent's logger: the line layout from format_line, the level filter parsed by Filter,
 * lazy arguments built only for lines the filter passes, and escaping of control characters so one
 * event stays one line. Logger writes to a daily file named agent.log.<UTC date> in log_dir, with
 * its clock injected through the options so tests choose the day. Ending a logger's scope destroys
 * it and puts its lines on disk before the file is read. Further tests cover flush, two loggers
 * appending to one file, entries at the day's name the agent does not own, and replacing the
 * installed global logger while other threads log.
 */
#include "core/logging.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace kestrum::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Microseconds since the Unix epoch, the precision format_line prints.
system_clock::time_point at(std::int64_t unix_micros) {
  return system_clock::time_point(std::chrono::microseconds(unix_micros));
}

// Binary mode keeps the bytes exactly as written.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LogLine, LayoutOfFileAndConsole) {
  // 2026-03-05T12:34:56.789012Z
  const auto t = at(1772714096789012);
  // The sixth argument chooses whether the target is printed; the level is right-aligned to five
  // characters, so INFO and WARN get an extra space.
  EXPECT_EQ(format_line(t, Level::Info, "kestrum_agent", "Connecting to server...", {}, true, false),
            "2026-03-05T12:34:56.789012Z  INFO kestrum_agent: Connecting to server...\n");
  EXPECT_EQ(format_line(t, Level::Info, "kestrum_agent", "Connecting to server...", {}, false, false),
            "2026-03-05T12:34:56.789012Z  INFO Connecting to server...\n");
  // Fields follow the message as key=value in the order given, with no quoting of spaces or
  // backslashes.
  EXPECT_EQ(format_line(t, Level::Warn, "kestrum_agent::logging", "m", {{"log_dir", "C:\\D"}, {"error", "e x"}}, true, false),
            "2026-03-05T12:34:56.789012Z  WARN kestrum_agent::logging: m log_dir=C:\\D error=e x\n");
  for (auto [level, text] : {std::pair{Level::Error, "ERROR"}, {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"}})
    EXPECT_EQ(format_line(at(0), level, "t", "m", {}, false, false), std::string("1970-01-01T00:00:00.000000Z ") + text + " m\n");
  // The last argument turns on colour, which adds ANSI escape sequences.
  const std::string coloured = format_line(t, Level::Info, "t", "m", {}, false, true);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
}

TEST(LogFilter, DirectivesAndDefault) {
  const Filter def = *Filter::parse(kDefaultFilter);
  EXPECT_TRUE(def.enabled(Level::Info, "kestrum_agent"));
  EXPECT_TRUE(def.enabled(Level::Warn, "hyper"));
  EXPECT_FALSE(def.enabled(Level::Debug, "kestrum_agent::transport::websocket"));

  // A target directive covers the target and its children split at ::, not every name with that
  // prefix, so transportx stays at info, as does the parent.
  const Filter debug = *Filter::parse("info,kestrum_agent::transport=debug");
  EXPECT_TRUE(debug.enabled(Level::Debug, "kestrum_agent::transport::websocket"));
  EXPECT_FALSE(debug.enabled(Level::Debug, "kestrum_agent::transportx"));
  EXPECT_FALSE(debug.enabled(Level::Debug, "kestrum_agent"));
  // A bare target with no level enables every level for it.
  EXPECT_TRUE(Filter::parse("kestrum_agent")->enabled(Level::Trace, "kestrum_agent::ipc"));
  EXPECT_FALSE(Filter::parse("off")->enabled(Level::Error, "kestrum_agent"));

  // Empty text, an empty directive, an unknown level, an empty target, a space in a target and a
  // bad level in a later directive each reject the whole filter.
  for (const char* bad : {"", ",", "kestrum_agent=loud", "=info", "a b=info", "info,x=verbose"})
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
}

TEST(LogEvent, LazyArgumentsAreBuiltOnlyForLinesThatAreWritten) {
  test::LogCapture capture("info");
  int built = 0;
  const auto costly = [&built] {
    ++built;
    return std::string("the diagnostic text");
  };
  // Filtered out at debug, so costly must not be called.
  debug("kestrum_agent", "filtered out: {}", lazy(costly));
  info("kestrum_agent", "written: {}", lazy(costly));
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(capture.has("kestrum_agent", "INFO", "written: the diagnostic text"));
}

TEST(LogFile, DailyFilesByUtcDateWithoutColour) {
  test::TempDir dir("kestrum-log");
  system_clock::time_point now = at(1772755199900000);  // 2026-03-05T23:59:59.9Z
  {
    // color is true, yet the file must hold no escape codes; the clock lambda reads now by
    // reference, so assigning now moves the logger's time.
    Logger logger({.filter = *Filter::parse("debug"), .console = false, .color = true, .log_dir = dir.path(),
                   .clock = [&] { return now; }});
    logger.log(Level::Info, "kestrum_agent", "before midnight");
    now = at(1772755200100000);  // 2026-03-06T00:00:00.1Z
    logger.log(Level::Warn, "kestrum_agent::x", "after midnight", {{"n", "1"}});
  }
  // The logger's scope has ended, so both files are complete; each line went to the file of its
  // own UTC date.
  EXPECT_EQ(read_file(dir.path() / "agent.log.2026-03-05"),
            "2026-03-05T23:59:59.900000Z  INFO kestrum_agent: before midnight\n");
  EXPECT_EQ(read_file(dir.path() / "agent.log.2026-03-06"),
            "2026-03-06T00:00:00.100000Z  WARN kestrum_agent::x: after midnight n=1\n");
}

TEST(LogLine, ControlCharactersOfOutsideTextAreEscaped) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  const Case cases[] = {
      {"plain C:\\ProgramData\\Kestrum \xC3\xA9", "plain C:\\ProgramData\\Kestrum \xC3\xA9"},
      {"a\nb", "a\\nb"},
      {"a\r\nWARN forged", "a\\r\\nWARN forged"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"next\xC2\x85line csi\xC2\x9B", "next\\u{85}line csi\\u{9b}"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u{2028}ps\\u{2029}"},
      {"\xC2\xA0 and \xE2\x80\x94 stay", "\xC2\xA0 and \xE2\x80\x94 stay"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_controls(c.text), c.escaped) << c.text;
}

// Whatever a message or a field carries, one event is one line in the file
// and on the console.
TEST(LogFile, OneEventIsOneLine) {
  test::TempDir dir("kestrum-log");
  const system_clock::time_point now = at(1772755199900000);
  {
    Logger logger({.filter = *Filter::parse("info"), .console = false, .log_dir = dir.path(),
                   .clock = [&] { return now; }});
    // The message embeds a line feed followed by text laid out like a log line, and the field
    // value holds a carriage return.
    logger.log(Level::Error, "kestrum_agent::ipc::server",
               fmt::format("Invalid IPC request: {}", "x\n2026-03-05T23:59:59.900000Z  INFO kestrum_agent: forged"),
               {{"peer", "a\rb"}});
  }
  EXPECT_EQ(read_file(dir.path() / "agent.log.2026-03-05"),
            "2026-03-05T23:59:59.900000Z ERROR kestrum_agent::ipc::server: Invalid IPC request: "
            "x\\n2026-03-05T23:59:59.900000Z  INFO kestrum_agent: forged peer=a\\rb\n");
}

// A process that is about to end at once (after an update's swap) has every
// line on disk when flush() returns, while the logger still lives.
TEST(LogFile, FlushReturnsOnceEveryLineIsInTheFile) {
  test::TempDir dir("kestrum-log");
  const system_clock::time_point now = at(1772755199900000);
  Logger logger({.filter = *Filter::parse("info"), .console = false, .log_dir = dir.path(),
                 .clock = [&] { return now; }});
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    logger.log(Level::Info, "kestrum_agent", fmt::format("line {}", i));
    expected += fmt::format("2026-03-05T23:59:59.900000Z  INFO kestrum_agent: line {}\n", i);
  }
  // Called with the logger still alive, so the file must be complete before the destructor runs.
  logger.flush();
  EXPECT_EQ(read_file(dir.path() / "agent.log.2026-03-05"), expected);
}

// The agent service and a console command append to the same day's file.
TEST(LogFile, TwoWritersAppendWholeLines) {
  test::TempDir dir("kestrum-log");
  const auto now = at(1772714096789012);
  // Lines of 3000 bytes, so a write split in two could interleave with the other logger's.
  const std::string payload(3000, 'x');
  {
    Logger a({.filter = *Filter::parse("info"), .console = false, .log_dir = dir.path(), .clock = [&] { return now; }});
    Logger b({.filter = *Filter::parse("info"), .console = false, .log_dir = dir.path(), .clock = [&] { return now; }});
    std::thread ta([&] { for (int i = 0; i < 500; ++i) a.log(Level::Info, "a", payload); });
    std::thread tb([&] { for (int i = 0; i < 500; ++i) b.log(Level::Info, "b", payload); });
    ta.join();
    tb.join();
  }
  std::istringstream lines(read_file(dir.path() / "agent.log.2026-03-05"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Every line must be one logger's whole line; a torn or merged line matches neither.
    ASSERT_TRUE(line == "2026-03-05T12:34:56.789012Z  INFO a: " + payload ||
                line == "2026-03-05T12:34:56.789012Z  INFO b: " + payload)
        << "torn line " << count;
  }
  EXPECT_EQ(count, 1000);
}

// Someone who could write to the folder left something under the day's
// name: a link to a file of the system's, or a file of his own (that takes
// root to make here). It is moved aside, never written, and the day's lines
// go to a new file of the agent's own with a WARN that names both.
TEST(LogFile, WhatOthersLeftAtTheDaysNameIsMovedAsideAndANewFileMade) {
  struct Case {
    const char* what;
    bool link;
    const char* because;
  };
  const Case cases[] = {
      {"a link to a file of the system's", true, "a link or junction"},
      {"another user's file", false, "not owned by the system, its administrators or this process's account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Handing the file to another owner needs root, so that case is skipped otherwise.
    if (!c.link && ::geteuid() != 0) continue;
    test::TempDir dir("kestrum-log");
    const fs::path system_file = dir.path() / "system-file";
    std::ofstream(system_file) << "secret\n";
    const fs::path folder = dir.path() / "data";
    fs::create_directory(folder);
    const fs::path day = folder / "agent.log.2026-03-05";
    if (c.link) {
      fs::create_symlink(system_file, day);
    } else {
      std::ofstream(day) << "his\n";
      ASSERT_EQ(::chown(day.c_str(), 65534, 65534), 0);
    }
    const system_clock::time_point now = at(1772755199900000);
    {
      Logger logger({.filter = *Filter::parse("info"), .console = false, .log_dir = folder,
                     .clock = [&] { return now; }});
      logger.log(Level::Info, "kestrum_agent", "first line");
    }

    // The link's target is unchanged, so nothing was written through it.
    EXPECT_EQ(read_file(system_file), "secret\n");
    std::vector<fs::path> aside;
    // The only other entry must be the moved-aside original.
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
      if (e.path() != day) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].filename().string().rfind("agent.log.2026-03-05.untrusted-", 0), 0u) << aside[0];
    if (c.link)
      EXPECT_TRUE(fs::is_symlink(aside[0]));
    else
      EXPECT_EQ(read_file(aside[0]), "his\n");
    struct stat st {};
    // lstat, not stat, so a link at the day's name would not pass as a regular file.
    ASSERT_EQ(::lstat(day.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The WARN follows the first line in the new file, naming the day's path and where the old
    // entry went.
    EXPECT_EQ(read_file(day), "2026-03-05T23:59:59.900000Z  INFO kestrum_agent: first line\n"
                              "2026-03-05T23:59:59.900000Z  WARN kestrum_agent::logging: Log file " +
                                  day.string() + " is " + c.because + "; moved aside to " + aside[0].string() + "\n");
  }
}

// The test logger is swapped while sessions still log from their threads:
// each replaced logger must outlive the events that took it, and has written
// out its lines when install returns.
TEST(LogInstall, LoggersReplacedWhileOtherThreadsLogAreEndedSafely) {
  test::TempDir dir("kestrum-log");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&stop] {
      while (!stop) info("race", "line {}", 1);
    });
  // Short queues: the lines are dropped rather than piled up for the disk.
  for (int i = 0; i < 100; ++i)
    install(std::make_unique<Logger>(Logger::Options{
        .filter = *Filter::parse("info"), .console = false, .log_dir = dir.path(), .queue_capacity = 16}));
  // The swaps are done; the threads stop so the final logger gets only the lines below.
  stop = true;
  for (std::thread& t : threads) t.join();
  // The default queue capacity here means the last line is not dropped for a full queue.
  install(std::make_unique<Logger>(
      Logger::Options{.filter = *Filter::parse("info"), .console = false, .log_dir = dir.path()}));
  info("race", "last");
  // Installing nullptr ends the current logger, which must have written its lines when this
  // returns.
  install(nullptr);
  std::string text;
  // Every file in the folder is read, since the day's name comes from the real clock.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) text += read_file(entry.path());
  EXPECT_NE(text.find(" INFO race: last\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::logging
