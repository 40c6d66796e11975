/*
 * Tests the agent's run entry point in two ways. The reconnect and metrics-log loops are driven
 * in-process on an io_context, with fake clocks, sessions and subscribers. The built agent binary
 * is also started as a subprocess with a temporary configuration and data folder. In-process
 * results come from LogCapture, filtered by messages_of to the agent's target. Subprocess stdout
 * is split by console_messages and checked with in_order. RunBinary gives each subprocess test its
 * own directory and environment, and Immutable plus the root check let one test build a data
 * folder that can be neither trusted nor moved aside.
 */
#include "entry/run.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "temp_dir.h"

#include "core/config.h"
#include "core/logging.h"
#include "telemetry/collector.h"
#include "core/state.h"
#include "log_capture.h"
#include "recording_sink.h"
#include "subprocess.h"

namespace kestrum {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::CapturedLine;
using test::LogCapture;

// Keeps only lines logged under `target` and renders each as "LEVEL message", the form the
// expected lists below use; lines from any other target are dropped.
std::vector<std::string> messages_of(const std::vector<CapturedLine>& lines,
                                     std::string_view target = "kestrum_agent") {
  std::vector<std::string> out;
  for (const CapturedLine& l : lines)
    if (l.target == target) out.push_back(l.level + " " + l.message);
  return out;
}

// The smallest configuration the state accepts; in these tests interval_seconds counts
// metrics_log_step units, not real seconds.
AgentConfig test_config(std::uint64_t interval_seconds = 60) {
  AgentConfig config;
  config.server.url = "ws://127.0.0.1:9/ws";
  config.server.api_key = "key";
  config.metrics.interval_seconds = interval_seconds;
  return config;
}

// The real metrics collector, with its CPU sampling pause cut to 1 ms so each collection stays
// quick.
std::shared_ptr<AgentState> make_state(const AgentConfig& config) {
  Timings timings;
  timings.metrics_cpu_pause = 1ms;
  return std::make_shared<AgentState>(config, std::make_unique<metrics::MetricsCollector>(timings));
}

// One reported "second" becomes one millisecond step, so log lines still read "ceiling 10s" while
// the test waits milliseconds. The logs below show the ceiling starting at 5 steps for attempt 0
// and doubling per attempt up to 300 (attempt 6 would be 320). A session counts as stable after 60
// steps.
Timings fast_backoff() {
  Timings t;
  t.reconnect_step = 1ms;
  t.reconnect_base = 5ms;
  t.reconnect_cap = 300ms;
  t.reconnect_stable_session = 60ms;
  return t;
}

TEST(ConsoleReconnectLoop, GrowsTheCeilingOnQuickFailuresAndStartsAgainAfterAStableSession) {
  LogCapture capture;
  asio::io_context io;
  auto state = make_state(test_config());
  auto live = std::make_shared<test::RecordingSink>();
  auto gone = std::make_shared<test::RecordingSink>(/*closed=*/true);
  // Filled before the loop starts: `gone` is already closed, so the loop must drop it at its first
  // status update, while `live` records every value it is sent.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto subs = co_await state->status_subscribers.write();
    subs->push_back(gone);
    subs->push_back(live);
  }, asio::detached);
  // run() drains the setup coroutine and then returns for lack of work; restart() is needed or
  // later run_for calls would return at once.
  io.run();
  io.restart();

  // Sessions 1-7 fail at once, session 8 stays up for 61 steps and is then
  // closed by the server, session 9 fails, session 10 never ends.
  auto fake_now = std::chrono::steady_clock::time_point{};
  std::vector<std::chrono::steady_clock::time_point> called_at;
  std::vector<bool> connected_at_call;
  ReconnectOptions options;
  options.timings = fast_backoff();
  // The loop measures session length with this clock. It stays frozen except in session 8, which
  // advances it 61 ms, past the 60 ms stable threshold, so only that session resets the attempt
  // count, whatever real time passes.
  options.monotonic_now = [&] { return fake_now; };
  // A fixed sub-second value seeds the jitter, which makes every drawn delay, and so every log
  // line, deterministic.
  options.subsec_nanos = [] { return 123456789u; };
  options.session = [&](std::shared_ptr<AgentState> s) -> asio::awaitable<Status> {
    // The real clock, so the pauses the loop actually slept can be measured between calls.
    called_at.push_back(std::chrono::steady_clock::now());
    // Records the flag as the loop left it after the previous session, so the test can check that
    // it was cleared before each attempt.
    connected_at_call.push_back(*(co_await s->connected.read()));
    const std::size_t n = called_at.size();
    // The tenth session parks on a day-long timer, so the loop makes no further attempts while the
    // test inspects its state.
    if (n == 10) {
      asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
      co_await forever.async_wait(asio::use_awaitable);
    }
    // An authenticated session leaves the flag set; the loop clears it.
    *(co_await s->connected.write()) = true;
    if (n == 8) {
      fake_now += 61ms;
      co_return ok_status();
    }
    co_return Error("connection refused").context("Failed to connect to WebSocket server");
  };
  asio::co_spawn(io, console_reconnect_loop(state, options), asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (called_at.size() < 10 && std::chrono::steady_clock::now() < deadline) io.run_for(20ms);
  ASSERT_EQ(called_at.size(), 10u);

  // Delays drawn for 123456789 ns: attempts 1-7 give 9, 14, 18, 9, 79, 35, 56
  // steps; after the stable session attempt 0 gives 1, then attempt 1 gives 9.
  const std::vector<int> delays = {9, 14, 18, 9, 79, 35, 56, 1, 9};
  for (std::size_t i = 0; i < delays.size(); ++i)
    EXPECT_GE(called_at[i + 1] - called_at[i], std::chrono::milliseconds(delays[i])) << "pause " << i + 1;
  for (std::size_t i = 0; i < connected_at_call.size(); ++i) EXPECT_FALSE(connected_at_call[i]) << i;
  // False after each of the nine ended sessions; the gone client was dropped.
  EXPECT_EQ(live->values, std::vector<bool>(9, false));
  EXPECT_TRUE(gone->values.empty());
  // The list sits behind the async lock, so it is read inside a coroutine; run_for is used because
  // run() would wait on session 10's day-long timer.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto subs = co_await state->status_subscribers.read();
    EXPECT_EQ(subs->size(), 1u);
  }, asio::detached);
  io.run_for(50ms);

  // Each failed session logs its error's context and then the pause, with its attempt and ceiling.
  // Session 8's ok status reads as a normal close and resets the attempt to 0. The last line is
  // session 10 connecting; it never ends.
  const std::vector<std::string> expected = {
      "INFO Connecting to server...",
      "ERROR WebSocket error: Failed to connect to WebSocket server",
      "WARN Reconnecting in 9s (attempt 1, ceiling 10s)",
      "INFO Connecting to server...",
      "ERROR WebSocket error: Failed to connect to WebSocket server",
      "WARN Reconnecting in 14s (attempt 2, ceiling 20s)",
      "INFO Connecting to server...",
      "ERROR WebSocket error: Failed to connect to WebSocket server",
      "WARN Reconnecting in 18s (attempt 3, ceiling 40s)",
      "INFO Connecting to server...",
      "ERROR WebSocket error: Failed to connect to WebSocket server",
      "WARN Reconnecting in 9s (attempt 4, ceiling 80s)",
      "INFO Connecting to server...",
      "ERROR WebSocket error: Failed to connect to WebSocket server",
      "WARN Reconnecting in 79s (attempt 5, ceiling 160s)",
      "INFO Connecting to server...",
      "ERROR WebSocket error: Failed to connect to WebSocket server",
      "WARN Reconnecting in 35s (attempt 6, ceiling 300s)",
      "INFO Connecting to server...",
      "ERROR WebSocket error: Failed to connect to WebSocket server",
      "WARN Reconnecting in 56s (attempt 7, ceiling 300s)",
      "INFO Connecting to server...",
      "WARN WebSocket connection closed normally, reconnecting...",
      "WARN Reconnecting in 1s (attempt 0, ceiling 5s)",
      "INFO Connecting to server...",
      "ERROR WebSocket error: Failed to connect to WebSocket server",
      "WARN Reconnecting in 9s (attempt 1, ceiling 10s)",
      "INFO Connecting to server...",
  };
  EXPECT_EQ(messages_of(capture.finish()), expected);
}

TEST(MetricsLogLoop, LogsASummaryEachPeriodOnlyWhileConnected) {
  LogCapture capture;
  asio::io_context io;
  // 10 "seconds" of 4 ms: a tick every 40 ms, the first at once.
  auto state = make_state(test_config(10));
  Timings timings;
  timings.metrics_log_step = 4ms;
  asio::co_spawn(io, metrics_log_loop(state, timings), asio::detached);
  // 100 ms while disconnected: the loop ticks but must log nothing.
  io.run_for(100ms);
  // Finishing this capture first keeps the silent period apart from the connected one counted
  // next.
  const std::size_t silent = messages_of(capture.finish()).size();

  LogCapture connected_capture;
  // The flag is set through its write lock, as the real session would set it.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { *(co_await state->connected.write()) = true; },
                 asio::detached);
  io.run_for(150ms);
  const std::vector<std::string> lines = messages_of(connected_capture.finish());
  EXPECT_EQ(silent, 0u);
  // At one tick per 40 ms, 150 ms holds about four ticks; the 2 to 6 range leaves room for a slow
  // collection or a late timer.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), 6u);
  // One summary per tick: CPU, memory and disk as percentages with one decimal.
  const std::regex form(R"(INFO Metrics: CPU=\d+\.\d%, Mem=\d+\.\d%, Disk=\d+\.\d%)");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
}

TEST(MetricsLogLoop, AnIntervalTooLongForTheClockWaitsInsteadOfWrapping) {
  struct Case {
    std::uint64_t interval_seconds;
    std::chrono::milliseconds step;
  };
  const Case cases[] = {
      {9223372036854775807u, 1ms},  // the largest the configuration takes
      {9223372036855u, 1ms},        // the first count whose nanoseconds wrap at this step
  };
  for (const Case& c : cases) {
    LogCapture capture;
    asio::io_context io;
    // The loop waits interval_seconds × step. For both counts, that product in nanoseconds exceeds
    // a signed 64-bit count, and the test expects one long wait, not a deadline already in the
    // past.
    auto state = make_state(test_config(c.interval_seconds));
    // Connected before the loop starts, so its immediate first tick does log.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { *(co_await state->connected.write()) = true; },
                   asio::detached);
    Timings timings;
    timings.metrics_log_step = c.step;
    asio::co_spawn(io, metrics_log_loop(state, timings), asio::detached);
    // Long enough for the first collection on a loaded machine; a wrapped
    // deadline would fall due at every step of it.
    io.run_for(1s);
    EXPECT_EQ(messages_of(capture.finish()).size(), 1u) << c.interval_seconds << " steps of " << c.step.count()
                                                         << " ms: only the first tick falls due";
  }
}

// The lines of the agent's console output whose message (after the
// timestamp and level) contains one of the texts, in order of appearance.
std::vector<std::string> console_messages(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string stamp, level, message;
    // The first two whitespace-separated fields are taken as timestamp and level. The rest,
    // including its leading space, is the message, so level + message reads "INFO Kestrum…" with a
    // single space.
    fields >> stamp >> level;
    std::getline(fields, message);
    // Lines with nothing after the level, blank lines included, are skipped.
    if (!message.empty()) lines.push_back(level + message);
  }
  return lines;
}

// Whether `wanted` appears in `lines` in this order (other lines between).
::testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  std::size_t at = 0;
  for (const std::string& w : wanted) {
    while (at < lines.size() && lines[at].rfind(w, 0) != 0) ++at;
    if (at == lines.size()) return ::testing::AssertionFailure() << "missing in order: " << w;
    // Moves past the matched line, so one line cannot satisfy two wanted entries; a repeated
    // wanted entry needs two lines.
    ++at;
  }
  return ::testing::AssertionSuccess();
}

class RunBinary : public ::testing::Test {
 protected:
  // The data folder goes inside the test's directory. NO_COLOR keeps escape codes out of the
  // output being parsed. Unsetting KESTRUM_LOG and KESTRUM_CONFIG stops the host environment from
  // changing the log level or the configuration.
  test::ProcessOptions options() const {
    test::ProcessOptions o;
    o.env = {{"KESTRUM_DATA_DIR", (dir_ / "data").string()}, {"NO_COLOR", "1"}};
    o.unset_env = {"KESTRUM_LOG", "KESTRUM_CONFIG"};
    return o;
  }
  // Each call overwrites the same agent.toml.
  fs::path write_config(const std::string& text) {
    const fs::path path = dir_ / "agent.toml";
    std::ofstream(path) << text;
    return path;
  }
  test::TempDir temp_{"kestrum-run"};
  // A reference into temp_. It must be declared after temp_, since members are initialised in
  // declaration order.
  const fs::path& dir_ = temp_.path();
};

TEST_F(RunBinary, StartsUpReconnectsWithGrowingPausesAndStopsOnInterrupt) {
  const fs::path config = write_config("[server]\nurl = \"ws://127.0.0.1:9/ws\"\napi_key = \"k\"\n");
  // Runs in the background until stopped, so the test can talk to it while it retries.
  test::BackgroundProcess agent({KESTRUM_AGENT_BINARY, "-c", config.string(), "run"}, options());
  // The first pause lasts at most 10 s.
  ASSERT_TRUE(agent.wait_for_output("(attempt 2, ceiling 20s)", 20s)) << agent.output_so_far();

  // The tray pipe answers while the agent runs.
  {
    asio::io_context io;
    asio::local::stream_protocol::socket tray(io);
    // The tray socket lives under data/run. Each message is one line of JSON, and a ping is
    // answered with a pong.
    tray.connect((dir_ / "data" / "run" / "kestrum-agent.sock").string());
    asio::write(tray, asio::buffer(std::string_view("{\"type\":\"ping\"}\n")));
    std::string reply;
    asio::read_until(tray, asio::dynamic_buffer(reply), '\n');
    EXPECT_EQ(reply, "{\"type\":\"pong\"}\n");
  }

  // SIGINT must end the run with exit code 0 after the shutdown lines.
  const test::ProcessResult r = agent.stop(SIGINT);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = console_messages(r.out);
  EXPECT_TRUE(in_order(lines, {
                                  "INFO Kestrum Agent starting...",
                                  "INFO Loaded configuration from " + config.string(),
                                  "INFO Server URL: ws://127.0.0.1:9/ws",
                                  "INFO Metrics collector initialized",
                                  "INFO Connecting to server...",
                                  "ERROR WebSocket error: Failed to connect to WebSocket server",
                                  "WARN Reconnecting in ",
                                  "INFO Connecting to server...",
                                  "ERROR WebSocket error: Failed to connect to WebSocket server",
                                  "WARN Reconnecting in ",
                                  "INFO Received shutdown signal",
                                  "INFO Kestrum Agent shutting down",
                              }))
      << r.out;
  // Checked separately because the IPC lines fall at no fixed place among the connection lines.
  EXPECT_TRUE(in_order(lines, {"INFO Metrics collector initialized",
                               "INFO IPC server listening on " + (dir_ / "data" / "run" / "kestrum-agent.sock").string(),
                               "INFO IPC: tray client connected"}))
      << r.out;
  // Attempts 1 and 2 draw from 1-10 s and 1-20 s.
  const std::regex pause(R"(WARN Reconnecting in (\d+)s \(attempt (\d+), ceiling (\d+)s\))");
  int seen = 0;
  for (const std::string& l : lines) {
    std::smatch m;
    if (!std::regex_match(l, m, pause)) continue;
    ++seen;
    const int delay = std::stoi(m[1]), attempt = std::stoi(m[2]), ceiling = std::stoi(m[3]);
    // Pauses are numbered from 1, in order.
    EXPECT_EQ(attempt, seen);
    // Only attempts 1 and 2 are expected: the stop is sent soon after attempt 2's line appears,
    // during that pause.
    EXPECT_EQ(ceiling, seen == 1 ? 10 : 20);
    EXPECT_GE(delay, 1);
    EXPECT_LE(delay, ceiling);
  }
  EXPECT_GE(seen, 2);
}

TEST_F(RunBinary, AnInvalidConfigurationEndsTheRunBeforeAnythingStarts) {
  // An http URL; the configuration check must refuse it.
  const fs::path config = write_config("[server]\nurl = \"http://wrong\"\napi_key = \"k\"\n");
  const test::ProcessResult r = test::run_process({KESTRUM_AGENT_BINARY, "-c", config.string(), "run"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
  // The run ends before later startup stages print, so neither "ohw: " nor "watchdog" shows on
  // stdout.
  EXPECT_EQ(r.out.find("ohw: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("watchdog"), std::string::npos) << r.out;
}

// A folder made immutable, so that nothing in it can be renamed; made
// mutable again however the test ends.
class Immutable {
 public:
  explicit Immutable(fs::path path) : path_(std::move(path)) {
    // made_ is set only when chattr succeeded. The destructor then undoes only what was done, and
    // made() lets the test skip where chattr is unavailable.
    made_ = test::run_process({"chattr", "+i", path_.string()}).exit_code == 0;
  }
  ~Immutable() {
    if (made_) test::run_process({"chattr", "-i", path_.string()});
  }
  // Not copyable, so exactly one object runs chattr -i.
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool made() const { return made_; }

 private:
  fs::path path_;
  bool made_ = false;
};

// An elevated run over a data folder that can be neither trusted (another
// user owns it) nor moved aside (its parent is immutable) ends at once with
// the reason, as the install does, and writes nothing into that folder:
// `run`, and the start without a subcommand when a configuration exists.
TEST_F(RunBinary, ARefusedDataFolderEndsTheRunWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const fs::path config = write_config("[server]\nurl = \"ws://127.0.0.1:9/ws\"\napi_key = \"k\"\n");
  const fs::path data = dir_ / "data";
  // Created before the parent is made immutable; after that no new entry could be added to it.
  fs::create_directory(data);
  // Handing the folder to uid 65534 gives it an owner other than the root user running the agent.
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  // An immutable parent makes renaming the data folder aside fail.
  const Immutable parent(dir_);
  if (!parent.made()) GTEST_SKIP() << "chattr +i is not available here";

  // The same refusal is expected from `run` and from a start with no subcommand.
  const std::vector<std::vector<std::string>> starts = {{"-c", config.string(), "run"}, {"-c", config.string()}};
  for (const std::vector<std::string>& args : starts) {
    SCOPED_TRACE(args.size() == 3 ? "run" : "no subcommand");
    std::vector<std::string> argv{KESTRUM_AGENT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ProcessOptions o = options();
    // A hang fails the test instead of blocking it.
    o.time_limit = 10s;
    const test::ProcessResult r = test::run_process(argv, o);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // A prefix match, because the reason after the final colon varies.
    EXPECT_EQ(r.err.rfind("Error: Data folder " + data.string() +
                              " is owned by nobody (uid 65534) and could not be moved aside: ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.out.find("Kestrum Agent starting..."), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_empty(data)) << "nothing written into the refused folder";
  }
}

// Script files left by runs that outlived an earlier agent go at the next
// start once a day old; younger ones may still be running.
TEST_F(RunBinary, AStartRemovesDayOldScriptFiles) {
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  // File names in the agent's script pattern, with a 32-character name part.
  const std::string old_file = "kestrum_script_" + std::string(32, 'a') + ".bat";
  const std::string fresh_file = "kestrum_script_" + std::string(32, 'b') + ".bat";
  for (const std::string& name : {old_file, fresh_file}) std::ofstream(tmp / name) << "@echo off";
  // 25 h and 23 h sit on either side of the one-day cut-off.
  fs::last_write_time(tmp / old_file, fs::file_time_type::clock::now() - 25h);
  fs::last_write_time(tmp / fresh_file, fs::file_time_type::clock::now() - 23h);
  // An invalid URL ends the run early; the test relies on the cleanup running before the
  // configuration is refused.
  const fs::path config = write_config("[server]\nurl = \"http://wrong\"\napi_key = \"k\"\n");
  test::ProcessOptions o = options();
  // TMPDIR points the agent's temporary directory at the test's own folder.
  o.env["TMPDIR"] = tmp.string();
  const test::ProcessResult r = test::run_process({KESTRUM_AGENT_BINARY, "-c", config.string(), "run"}, o);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_FALSE(fs::exists(tmp / old_file));
  EXPECT_TRUE(fs::exists(tmp / fresh_file));
}

}  // namespace
}  // namespace kestrum
