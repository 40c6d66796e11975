// The watchdog pipe's line reader at the edge of its time limit.
#include "session/watchdog_pipe.h"

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/local_pipe.h"

namespace kestrum::watchdog_pipe {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kLine = "{\"cmd\":\"StopSelf\"}\n";

// Reads one line under `limit` and drops the stream the moment the reader
// returns, as the pipe's two ends do; records what the reader gave.
asio::awaitable<void> read_then_drop(std::optional<platform::LocalStream>& stream, std::chrono::milliseconds limit,
                                     std::optional<Result<std::string>>& got, LineEnd& end) {
  Result<std::string> line = co_await read_line(*stream, std::nullopt, limit, end);
  stream.reset();
  got = std::move(line);
}

asio::awaitable<void> write_after(platform::LocalStream& stream, std::chrono::microseconds delay) {
  asio::steady_timer pause(stream.executor(), delay);
  co_await pause.async_wait(asio::use_awaitable);
  (void)co_await stream.write_all(kLine);
}

// Whichever wins, the line or the limit, the reader reports it and nothing
// touches the stream after the reader has returned.
void expect_line_or_time_out(const std::optional<Result<std::string>>& got, LineEnd end, int round) {
  ASSERT_TRUE(got.has_value()) << round;
  if (*got) {
    EXPECT_EQ(**got, kLine) << round;
  } else {
    EXPECT_EQ(end, LineEnd::TimedOut) << round << ": " << got->error().message();
  }
}

// Holds the loop's only thread until the limit has passed, then writes the
// line: the loop then sees the line and the limit's expiry in the same turn,
// the line first, and the reader returns with it while the limit's handler
// is already queued behind it.
asio::awaitable<void> write_once_the_limit_passed(platform::LocalStream& stream, std::chrono::milliseconds limit) {
  std::this_thread::sleep_for(2 * limit);
  (void)co_await stream.write_all(kLine);
}

TEST(WatchdogPipeReadLine, LimitQueuedBehindTheLineLeavesTheDroppedStreamAlone) {
  for (int round = 0; round < 50; ++round) {
    asio::io_context io;
    const auto strand = asio::make_strand(io);
    auto pair = platform::local_stream_pair(strand);
    ASSERT_TRUE(pair) << pair.error().message();
    std::optional<platform::LocalStream> reader(std::move(pair->first));
    platform::LocalStream writer = std::move(pair->second);
    std::optional<Result<std::string>> got;
    LineEnd end = LineEnd::Line;
    asio::co_spawn(strand, read_then_drop(reader, 1ms, got, end), asio::detached);
    asio::co_spawn(strand, write_once_the_limit_passed(writer, 1ms), asio::detached);
    io.run();  // also runs whatever of the limit is still queued
    expect_line_or_time_out(got, end, round);
  }
}

// The same edge on a runtime with threads: a line that arrives just before
// its 1 ms limit, many times.
TEST(WatchdogPipeReadLine, LineArrivingAtTheLimitOnManyThreads) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  for (int round = 0; round < 500; ++round) {
    const auto strand = asio::make_strand(io);
    auto pair = platform::local_stream_pair(strand);
    ASSERT_TRUE(pair) << pair.error().message();
    std::optional<platform::LocalStream> reader(std::move(pair->first));
    std::optional<platform::LocalStream> writer(std::move(pair->second));
    std::optional<Result<std::string>> got;
    LineEnd end = LineEnd::Line;
    std::promise<void> written, read;
    asio::co_spawn(strand, write_after(*writer, 900us), [&written](std::exception_ptr) { written.set_value(); });
    asio::co_spawn(strand, read_then_drop(reader, 1ms, got, end), [&read](std::exception_ptr) { read.set_value(); });
    ASSERT_EQ(read.get_future().wait_for(10s), std::future_status::ready) << round;
    ASSERT_EQ(written.get_future().wait_for(10s), std::future_status::ready) << round;
    expect_line_or_time_out(got, end, round);
  }
  work.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kestrum::watchdog_pipe
