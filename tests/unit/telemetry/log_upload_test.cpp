// Upload of the agent's own log lines: reading the daily files' lines, the
// window of what is new, and the messages a run pushes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "log_capture.h"
#include "outbound_messages.h"
#include "platform/file_io.h"
#include "protocol/agent_message.h"
#include "telemetry/log_upload.h"
#include "temp_dir.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
using protocol::AgentMessage;
using protocol::LogLine;
using protocol::LogUploadPayload;
using transport::OutboundQueue;
using transport::OutboundSender;

constexpr std::string_view kTarget = "kestrum_agent::log_upload";

std::string ts(const protocol::Timestamp& t) { return t.to_rfc3339(); }

TEST(LogLineParse, FieldsOfEachLayout) {
  struct Case {
    std::string_view line;
    std::string_view ts, level, message;  // ts empty: the line is skipped
  };
  const Case cases[] = {
      // The daily file's own layout: the level right-aligned in five.
      {"2026-03-10T11:00:00.123456Z  INFO kestrum_agent: Connected to server",
       "2026-03-10T11:00:00.123456Z", "INFO", "kestrum_agent: Connected to server"},
      {"2026-03-10T11:00:00Z ERROR kestrum_agent: failed", "2026-03-10T11:00:00Z", "ERROR", "kestrum_agent: failed"},
      {"2026-03-10T11:00:00Z TRACE x", "2026-03-10T11:00:00Z", "TRACE", "x"},
      {"2026-03-10T11:00:00Z debug lower case", "2026-03-10T11:00:00Z", "DEBUG", "lower case"},
      {"  2026-03-10T11:00:00Z  WARN \t", "2026-03-10T11:00:00Z", "WARN", ""},
      // Two spaces end the message; the raw line keeps them.
      {"2026-03-10T11:00:00Z  INFO a b  c d", "2026-03-10T11:00:00Z", "INFO", "a b"},
      // An offset is turned into UTC.
      {"2026-03-10T13:00:00+02:00  INFO x", "2026-03-10T11:00:00Z", "INFO", "x"},
      {"2026-03-10t11:00:00.5z  INFO x", "2026-03-10T11:00:00.500Z", "INFO", "x"},
      {"2026-03-10T11:00:00Z NOTICE x", "", "", ""},
      {"2026-03-10T11:00:00Z", "", "", ""},
      {"2026-03-10 11:00:00Z  INFO x", "", "", ""},
      {"2026-02-30T11:00:00Z  INFO x", "", "", ""},
      {"2026-03-10T11:00:00  INFO no zone", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<LogLine> line = parse_log_line(c.line);
    if (c.ts.empty()) {
      EXPECT_FALSE(line);
      continue;
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(ts(line->log_ts), c.ts);
    EXPECT_EQ(line->level, c.level);
    EXPECT_EQ(line->message, c.message);
    std::string_view raw = c.line;
    raw.remove_prefix(raw.find_first_not_of(' '));
    raw = raw.substr(0, raw.find_last_not_of(" \t") + 1);
    EXPECT_EQ(line->raw_line, raw);
  }
}

class LogUpload : public ::testing::Test {
 protected:
  // 2026-03-10T12:00:00Z
  const std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1773144000);

  void write(std::string_view name, std::string_view text) {
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
  }
  void write_state(std::string_view json) { write("log_upload_state.json", json); }
  std::string state() {
    std::string s;
    (void)platform::read_file(dir_.path() / "log_upload_state.json", s);
    return s;
  }

  // Runs one upload and returns the payloads it pushed. The session ends
  // once it has taken `taken` messages.
  std::vector<LogUploadPayload> run(std::size_t max_lines = 5000, bool closed = false,
                                    std::size_t max_bytes = 4 * 1024 * 1024,
                                    std::size_t taken = std::numeric_limits<std::size_t>::max()) {
    auto queue = std::make_shared<OutboundQueue>(1000, std::numeric_limits<std::size_t>::max());
    if (closed) queue->close();
    std::vector<LogUploadPayload> out;
    auto take = [&] {
      while (auto m = pop_message(*queue)) out.push_back(std::get<AgentMessage::LogUpload>(m->value).payload);
    };
    queue->set_on_message([&] {
      if (out.size() < taken) take();
      if (out.size() >= taken) queue->close();
    });
    LogUploadOptions options;
    options.data_dir = dir_.path();
    options.now = [this] { return now_; };
    options.max_lines_per_message = max_lines;
    options.max_bytes_per_message = max_bytes;
    runtime_.block_on([](OutboundSender sender, LogUploadOptions o) -> boost::asio::awaitable<int> {
      co_await upload_new_log_lines(std::move(sender), std::move(o));
      co_return 0;
    }(OutboundSender(queue), options));
    take();
    return out;
  }

  // The state without what identifies each file, which every entry holds.
  std::string state_offsets() {
    nlohmann::ordered_json json = nlohmann::ordered_json::parse(state());
    for (nlohmann::ordered_json& file : json["files"]) {
      EXPECT_TRUE(file.contains("file")) << file.dump();
      EXPECT_EQ(file.value("before_hash", "").size(), 16u) << file.dump();
      file.erase("file");
      file.erase("before_hash");
    }
    return json.dump();
  }

  // The state file written after the files were read to their ends.
  std::string state_at_ends(std::string_view last_uploaded, std::vector<std::string_view> names) {
    std::string files;
    for (std::string_view name : names)
      files += fmt::format(R"({}{{"name":"{}","offset":{}}})", files.empty() ? "" : ",", name,
                           std::filesystem::file_size(dir_.path() / name));
    return fmt::format(R"({{"last_uploaded":"{}","files":[{}]}})", last_uploaded, files);
  }

  static std::vector<std::string> messages(const LogUploadPayload& p) {
    std::vector<std::string> out;
    for (const LogLine& l : p.lines) out.push_back(l.message);
    return out;
  }

  TempDir dir_;
  Runtime runtime_{2};
};

TEST_F(LogUpload, FirstRunSendsEveryLineInTimeOrderThenNothingNew) {
  write("agent.log", "2020-01-01T00:00:00Z  INFO ancient\n2026-03-10T10:00:00Z  INFO same time, agent.log\n");
  write("agent.log.2026-03-10",
        "2026-03-10T10:00:00Z  INFO same time, today\n"
        "2026-03-10T11:00:00Z  INFO duplicated\n");
  write("agent.log.2026-03-09",
        "2026-03-09T08:00:00Z  INFO yesterday\n"
        "2026-03-10T11:00:00Z  INFO duplicated\n"
        "2026-03-10T10:00:00Z  INFO same time, yesterday\n");
  LogCapture log;
  const std::vector<LogUploadPayload> sent = run();
  ASSERT_EQ(sent.size(), 1u);
  // Each file is read in its own order: the line that yesterday's file
  // wrote after a clock step back follows the line before it.
  EXPECT_EQ(messages(sent[0]), (std::vector<std::string>{"ancient", "yesterday", "same time, agent.log",
                                                         "same time, today", "duplicated", "same time, yesterday"}));
  EXPECT_EQ(ts(sent[0].from_timestamp), "2020-01-01T00:00:00Z");
  EXPECT_EQ(ts(sent[0].to_timestamp), "2026-03-10T11:00:00Z");
  EXPECT_EQ(state_offsets(),
            state_at_ends("2026-03-10T11:00:00Z", {"agent.log", "agent.log.2026-03-10", "agent.log.2026-03-09"}));

  EXPECT_TRUE(run().empty());
  log.finish();
  EXPECT_TRUE(log.has(kTarget, "INFO",
                      "log_upload: uploading 6 lines (2020-01-01T00:00:00Z -> 2026-03-10T11:00:00Z)"));
  EXPECT_TRUE(log.has(kTarget, "INFO", "log_upload: no new lines to upload"));
}

TEST_F(LogUpload, TheStateSetsTheWindow) {
  write("agent.log.2026-03-10",
        "2026-03-07T11:00:00Z  INFO three days old\n"
        "2026-03-08T12:00:00Z  INFO exactly 48 hours old\n"
        "2026-03-08T12:00:01Z  INFO just inside 48 hours\n"
        "2026-03-10T11:50:00Z  INFO ten minutes old\n"
        "2026-03-10T11:55:00Z  INFO five minutes old\n");
  const auto offset_after = [&](std::string_view message) {
    std::string text;
    EXPECT_FALSE(platform::read_file(dir_.path() / "agent.log.2026-03-10", text));
    return text.find('\n', text.find(message)) + 1;
  };
  struct Case {
    std::string state;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      // A file read before goes on from its offset, whatever the time says.
      {fmt::format(R"({{"last_uploaded":"2026-03-11T00:00:00Z","files":[{{"name":"agent.log.2026-03-10","offset":{}}}]}})",
                   offset_after("ten minutes old")),
       {"five minutes old"}},
      // ... but never more than 48 hours back.
      {R"({"last_uploaded":"2026-03-11T00:00:00Z","files":[{"name":"agent.log.2026-03-10","offset":0}]})",
       {"just inside 48 hours", "ten minutes old", "five minutes old"}},
      // A file not read before, or shorter than its offset (not the file
      // that was read), is new.
      {R"({"last_uploaded":"2026-03-11T00:00:00Z","files":[{"name":"agent.log","offset":10}]})",
       {"just inside 48 hours", "ten minutes old", "five minutes old"}},
      {R"({"last_uploaded":"2026-03-11T00:00:00Z","files":[{"name":"agent.log.2026-03-10","offset":100000}]})",
       {"just inside 48 hours", "ten minutes old", "five minutes old"}},
      {R"({"last_uploaded":"2026-03-07T12:00:00Z"})",
       {"just inside 48 hours", "ten minutes old", "five minutes old"}},
      // A line at the recorded time itself is not sent again.
      {R"({"last_uploaded":"2026-03-10T11:50:00Z"})", {"five minutes old"}},
      {R"({"last_uploaded":"2026-03-10T13:50:00+02:00"})", {"five minutes old"}},
      // A clock set back: nothing until it passes the recorded time.
      {R"({"last_uploaded":"2026-03-11T00:00:00Z"})", {}},
      // No usable state: everything, however old.
      {R"({"last_uploaded":null})", {"three days old", "exactly 48 hours old", "just inside 48 hours",
                                     "ten minutes old", "five minutes old"}},
      {R"({"other":1})", {"three days old", "exactly 48 hours old", "just inside 48 hours", "ten minutes old",
                          "five minutes old"}},
      {R"({"last_uploaded":"2026-03-10T11:50:00Z","last_uploaded":"2026-03-10T11:50:00Z"})",
       {"three days old", "exactly 48 hours old", "just inside 48 hours", "ten minutes old", "five minutes old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    write_state(c.state);
    const std::vector<LogUploadPayload> sent = run();
    if (c.sent.empty()) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(state(), c.state);
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(messages(sent[0]), c.sent);
    }
  }
}

TEST_F(LogUpload, ABacklogGoesInBoundedMessagesOldestFirst) {
  std::string text;
  for (int i = 0; i < 5; ++i) text += fmt::format("2026-03-10T11:00:0{}Z  INFO line {}\n", i, i);
  write("agent.log.2026-03-10", text);
  const std::vector<LogUploadPayload> sent = run(2);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(messages(sent[0]), (std::vector<std::string>{"line 0", "line 1"}));
  EXPECT_EQ(ts(sent[1].from_timestamp), "2026-03-10T11:00:02Z");
  EXPECT_EQ(ts(sent[1].to_timestamp), "2026-03-10T11:00:03Z");
  EXPECT_EQ(messages(sent[2]), (std::vector<std::string>{"line 4"}));
  EXPECT_EQ(state_offsets(), state_at_ends("2026-03-10T11:00:04Z", {"agent.log.2026-03-10"}));
}

// Every line once over the runs, whichever message the session ended after:
// lines of one time split across messages, lines written after a clock was
// set back, and lines larger than a message.
TEST_F(LogUpload, EveryLineGoesOnceWhereverTheSessionEnds) {
  struct Case {
    std::string name;
    std::string today, yesterday;
    std::size_t max_lines;
  };
  std::string clock_set_back;
  for (int i = 0; i < 4000; ++i)
    clock_set_back +=
        fmt::format("2026-03-10T{:02}:{:02}:{:02}Z  INFO in order {}\n", 10 + i / 3600, i / 60 % 60, i % 60, i);
  for (int i = 0; i < 20; ++i) clock_set_back += fmt::format("2026-03-10T09:00:{:02}Z  INFO set back {}\n", i, i);
  const std::string kib300(300 * 1024, 'k'), mib2(2 * 1024 * 1024, 'm');
  const Case cases[] = {
      {"lines of one time", "2026-03-10T11:00:00Z  INFO a\n2026-03-10T11:00:01Z  INFO b\n2026-03-10T11:00:01Z  INFO c\n"
       "2026-03-10T11:00:01Z  INFO d\n2026-03-10T11:00:02Z  INFO e\n", "", 2},
      {"a clock set back", clock_set_back, "", 5000},
      {"lines larger than a message",
       "2026-03-10T11:00:00Z  INFO small 1\n2026-03-10T11:00:01Z  INFO " + kib300 + "\n2026-03-10T11:00:02Z  INFO small 2\n",
       "2026-03-09T11:00:00Z  INFO small 0\n2026-03-10T11:00:01Z  INFO " + mib2 + "\n", 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() / "log_upload_state.json");
    write("agent.log.2026-03-10", c.today);
    write("agent.log.2026-03-09", c.yesterday);
    std::size_t expected = 0;
    for (const std::string& file : {c.today, c.yesterday}) expected += std::ranges::count(file, '\n');
    // The agent's own message size.
    const std::size_t max_bytes = LogUploadOptions{}.max_bytes_per_message;
    for (std::size_t taken = 1;; ++taken) {
      SCOPED_TRACE(taken);
      std::filesystem::remove(dir_.path() / "log_upload_state.json");
      std::vector<LogUploadPayload> sent = run(c.max_lines, false, max_bytes, taken);
      ASSERT_EQ(sent.size(), taken);
      const std::vector<LogUploadPayload> rest = run(c.max_lines, false, max_bytes);
      sent.insert(sent.end(), rest.begin(), rest.end());
      std::map<std::string, int> seen;
      for (const LogUploadPayload& p : sent)
        for (const LogLine& l : p.lines) ++seen[l.raw_line];
      EXPECT_EQ(seen.size(), expected);
      EXPECT_TRUE(std::ranges::all_of(seen, [](const auto& line) { return line.second == 1; }));
      for (const LogUploadPayload& p : sent)
        if (p.lines.size() > 1)
          for (const LogLine& l : p.lines) EXPECT_LT(l.raw_line.size(), max_bytes) << "a large line goes alone";
      EXPECT_TRUE(run(c.max_lines, false, max_bytes).empty());
      if (rest.empty()) break;
    }
  }
}

// A log file found changed since the last run, other than by lines appended:
// every line it now holds is sent at least once, by this run or (as far as
// the state shows) an earlier one. A file only appended to sends its new
// lines alone.
TEST_F(LogUpload, EveryLineOfAChangedLogFileIsSentAtLeastOnce) {
  enum class Change { Replace, InPlace, Append };
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> before, after;  // the lines' messages
    Change change;
    // Empty: an earlier run of this agent sent `before`. Otherwise the state
    // an earlier agent left, its OFFSET the size of `before`.
    std::string earlier_state;
    bool only_new = false;  // the second run sends exactly the lines not in `before`
    // The second of the replacement's first line. An earlier agent's state
    // has no more than the time to tell a replaced file's lines by: those
    // written after it.
    int after_from = 0;
  };
  const auto lines = [](std::string_view stem, int count, int width = 0) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(fmt::format("{} {}{}", stem, i, std::string(width, '.')));
    return out;
  };
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string today = "agent.log.2026-03-10", yesterday = "agent.log.2026-03-09";
  const Case cases[] = {
      {"yesterday's file replaced by a longer one", yesterday, lines("old", 6), lines("replacement", 12, 20),
       Change::Replace},
      {"today's file cut and grown past its offset", today, lines("old", 6), lines("regrown", 9, 10), Change::InPlace},
      {"rewritten at the same size", today, lines("was", 6), lines("now", 6), Change::InPlace},
      {"cut shorter", today, lines("old", 6), lines("new", 2), Change::InPlace},
      {"replaced by a file of the same size", today, lines("was", 6), lines("now", 6), Change::Replace},
      {"appended to", today, lines("old", 6), with(lines("old", 6), lines("more", 3)), Change::Append, "", true},
      {"a state of times only, then appended to", today, lines("old", 6), with(lines("old", 6), lines("more", 3)),
       Change::Append, R"({"last_uploaded":"2026-03-10T10:00:05Z"})", true},
      {"a state of times only, then replaced", today, lines("old", 6), lines("replacement", 12, 20),
       Change::Replace, R"({"last_uploaded":"2026-03-10T10:00:05Z"})", false, 6},
      {"a state of offsets, then appended to", today, lines("old", 6), with(lines("old", 6), lines("more", 3)),
       Change::Append,
       R"({"last_uploaded":"2026-03-10T10:00:05Z","files":[{"name":"agent.log.2026-03-10","offset":OFFSET}]})",
       true},
      {"a state of offsets, then replaced by a longer one", today, lines("old", 6), lines("replacement", 12, 20),
       Change::Replace,
       R"({"last_uploaded":"2026-03-10T10:00:05Z","files":[{"name":"agent.log.2026-03-10","offset":OFFSET}]})",
       false, 6},
  };
  // The n-th line of a file, at 10:00:n of its day (from `from` on); a
  // line's time does not tell which file holds it.
  const auto text_of = [](const std::string& file, const std::vector<std::string>& messages, int from = 0) {
    const std::string day = file.substr(file.size() - 10);
    std::string text;
    for (std::size_t i = 0; i < messages.size(); ++i)
      text += fmt::format("{}T10:00:{:02}Z  INFO {}\n", day, from + static_cast<int>(i), messages[i]);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove(entry.path());
    const std::string before = text_of(c.file, c.before), after = text_of(c.file, c.after, c.after_from);
    write(c.file, before);
    std::vector<std::string> sent_before;
    if (c.earlier_state.empty()) {
      for (const LogUploadPayload& p : run())
        for (const std::string& m : messages(p)) sent_before.push_back(m);
      ASSERT_EQ(sent_before, c.before);
    } else {
      std::string state = c.earlier_state;
      if (const auto at = state.find("OFFSET"); at != std::string::npos)
        state.replace(at, 6, std::to_string(before.size()));
      write_state(state);
      sent_before = c.before;
    }

    switch (c.change) {
      case Change::Replace: {
        // A new file moved over the name, as a restore or a copy leaves it.
        write("replacement.tmp", after);
        std::filesystem::rename(dir_.path() / "replacement.tmp", dir_.path() / c.file);
        break;
      }
      case Change::InPlace:
        write(c.file, after);  // cut to nothing and written again: the same file
        break;
      case Change::Append:
        std::ofstream(dir_.path() / c.file, std::ios::binary | std::ios::app) << after.substr(before.size());
        break;
    }
    std::vector<std::string> sent_after;
    for (const LogUploadPayload& p : run())
      for (const std::string& m : messages(p)) sent_after.push_back(m);

    for (const std::string& line : c.after)
      EXPECT_TRUE(std::ranges::count(sent_after, line) == 1 || std::ranges::count(sent_before, line) == 1)
          << "never sent: " << line;
    if (c.only_new) {
      std::vector<std::string> added(c.after.begin() + static_cast<std::ptrdiff_t>(c.before.size()), c.after.end());
      EXPECT_EQ(sent_after, added);
    }
    EXPECT_TRUE(run().empty()) << "then nothing new";
  }
}

TEST_F(LogUpload, ALastLineWithoutLineFeedGoesOnceItsFileIsNoLongerWritten) {
  struct Case {
    std::string_view name, today, agent_log, yesterday;
    std::string_view rest;  // what finishes today's last line between the two runs
    std::vector<std::string> first, second;
    std::string_view state;  // how the state file begins after the second run
  };
  const Case cases[] = {
      {"only today's file is still being written",
       "2026-03-10T11:00:00Z  INFO today\r\n2026-03-10T11:00:05Z  INFO being wri",
       "2026-03-10T10:00:00Z  INFO old agent.log",
       "2026-03-09T10:00:00Z  INFO yesterday\n2026-03-09T11:00:00Z  INFO no feed\r",
       "tten\n",
       {"yesterday", "no feed", "old agent.log", "today"},
       {"being written"},
       R"({"last_uploaded":"2026-03-10T11:00:05Z")"},
      // The line being written shares its time with lines before it, in its
      // own file and in another: only it waits.
      {"a line being written waits alone",
       "2026-03-10T11:00:00Z  INFO a\n2026-03-10T11:00:05Z  INFO b\n2026-03-10T11:00:05Z  INFO being wri",
       "2026-03-10T11:00:05Z  INFO agent.log at that time\n2026-03-10T11:00:06Z  INFO later\n",
       "",
       "tten\n",
       {"a", "agent.log at that time", "b", "later"},
       {"being written"},
       R"({"last_uploaded":"2026-03-10T11:00:05Z")"},
      {"a line cut inside its time",
       "2026-03-10T11:00:00Z  INFO a\n2026-03-10T11:00:05Z  INFO b\n2026-03-10T11:0",
       "", "",
       "0:07Z  INFO cut\n",
       {"a", "b"},
       {"cut"},
       R"({"last_uploaded":"2026-03-10T11:00:07Z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() / "log_upload_state.json");
    write("agent.log.2026-03-10", c.today);
    write("agent.log", c.agent_log);
    write("agent.log.2026-03-09", c.yesterday);
    std::vector<LogUploadPayload> sent = run();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(messages(sent[0]), c.first);

    write("agent.log.2026-03-10", std::string(c.today) + std::string(c.rest));
    sent = run();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(messages(sent[0]), c.second);
    EXPECT_TRUE(state().starts_with(c.state)) << state();
    EXPECT_TRUE(run().empty());
  }
}

TEST_F(LogUpload, LinesThatAreNotWholeUtf8EventsAreSkipped) {
  write("agent.log.2026-03-09",
        "2026-03-09T11:00:01Z  INFO first\n"
        "2026-03-09T11:00:02Z  INFO bad \xff byte\n"
        "not a log line\n"
        "2026-03-09T11:00:02Z  INFO larger than a message " +
            std::string(200, 'x') +
            "\n"
            "2026-03-09T11:00:03Z  INFO third\n");
  const std::vector<LogUploadPayload> sent = run(5000, false, 180);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(messages(sent[0]), (std::vector<std::string>{"first"}));
  EXPECT_EQ(messages(sent[1]), (std::vector<std::string>{"larger than a message " + std::string(200, 'x')}));
  EXPECT_EQ(messages(sent[2]), (std::vector<std::string>{"third"}));
}

TEST_F(LogUpload, AGoneSessionLeavesTheStateForTheNextRun) {
  write("agent.log.2026-03-10", "2026-03-10T11:00:00Z  INFO pending\n");
  write_state(R"({"last_uploaded":"2026-03-10T10:00:00Z"})");
  LogCapture log;
  EXPECT_TRUE(run(5000, /*closed=*/true).empty());
  EXPECT_EQ(state(), R"({"last_uploaded":"2026-03-10T10:00:00Z"})");
  log.finish();
  EXPECT_TRUE(log.has(kTarget, "WARN", "log_upload: WebSocket channel closed, skipping"));
  ASSERT_EQ(run().size(), 1u);
}

}  // namespace
}  // namespace kestrum::test
