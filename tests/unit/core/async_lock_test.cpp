/*
 * These tests exercise AsyncRwLock, a coroutine reader-writer lock guarding a value, on Boost.Asio
 * contexts. Most tests step one io_context with settle(), which runs only the handlers that are
 * already ready, so the order in which waiters get the lock can be checked between steps. A guard
 * held in an optional or a vector keeps the lock until it is reset or destroyed. Releasing it
 * hands the lock to the next waiters in arrival order. Further tests cover a cancelled waiter,
 * writer exclusion with four threads running one context, and a context destroyed while its tasks
 * hold or wait for the lock.
 */
#include "core/async_lock.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the context's ready handlers without waiting for timers.
void settle(asio::io_context& io) {
  // restart() is needed because poll() leaves the context stopped once it runs out of work, and a
  // stopped context runs nothing more until restarted.
  io.restart();
  io.poll();
}

TEST(AsyncRwLock, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  AsyncRwLock<int> lock(0);
  std::vector<std::string> events;
  std::optional<AsyncRwLock<int>::ReadGuard> first_reader;
  std::optional<AsyncRwLock<int>::WriteGuard> writer;
  std::optional<AsyncRwLock<int>::ReadGuard> late_reader;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    first_reader.emplace(co_await lock.read());
    events.push_back("reader 1");
  }, asio::detached);
  settle(io);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    writer.emplace(co_await lock.write());
    events.push_back("writer");
  }, asio::detached);
  settle(io);
  // Only readers hold the lock, but a writer waits: a later reader queues
  // behind it instead of overtaking it.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    late_reader.emplace(co_await lock.read());
    events.push_back("reader 2");
  }, asio::detached);
  settle(io);
  EXPECT_EQ(events, (std::vector<std::string>{"reader 1"}));

  // Releasing the only reader lets the queued writer in. Reader 2 stays queued behind it.
  first_reader.reset();
  settle(io);
  EXPECT_EQ(events, (std::vector<std::string>{"reader 1", "writer"}));
  **writer = 7;
  writer.reset();
  settle(io);
  EXPECT_EQ(events, (std::vector<std::string>{"reader 1", "writer", "reader 2"}));
  // Reader 2 sees 7, the value the writer stored through its guard before releasing it.
  EXPECT_EQ(**late_reader, 7);
}

TEST(AsyncRwLock, ReadersShareAndAWriterReleasesAllQueuedReadersAtOnce) {
  asio::io_context io;
  AsyncRwLock<int> lock(0);
  std::optional<AsyncRwLock<int>::WriteGuard> writer;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { writer.emplace(co_await lock.write()); }, asio::detached);
  settle(io);
  int readers_in = 0;
  std::vector<AsyncRwLock<int>::ReadGuard> readers;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      // The three readers queue behind the held writer. One settle after the writer is released
      // must admit all three.
      readers.push_back(co_await lock.read());
      ++readers_in;
    }, asio::detached);
  settle(io);
  EXPECT_EQ(readers_in, 0);
  writer.reset();
  settle(io);
  EXPECT_EQ(readers_in, 3);
}

TEST(AsyncRwLock, ACancelledWaiterLeavesTheQueueWithoutTheLock) {
  asio::io_context io;
  AsyncRwLock<int> lock(0);
  std::vector<std::string> events;
  std::optional<AsyncRwLock<int>::WriteGuard> holder;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { holder.emplace(co_await lock.write()); }, asio::detached);
  settle(io);

  asio::cancellation_signal cancel;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      auto guard = co_await lock.write();
      events.push_back("cancelled waiter got the lock");
    } catch (const boost::system::system_error&) {
      events.push_back("cancelled waiter gave up");
    }
  }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto guard = co_await lock.write();
    events.push_back("next writer");
  }, asio::detached);
  settle(io);
  // Terminal cancellation makes the pending write() throw system_error, which the waiter catches
  // as giving up.
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  // Removing the cancelled waiter does not pass the lock to the next writer while the holder still
  // has it.
  EXPECT_EQ(events, (std::vector<std::string>{"cancelled waiter gave up"})) << "the holder still holds it";

  holder.reset();
  settle(io);
  // Once the holder is released, the lock skips the removed waiter and goes to the next writer.
  EXPECT_EQ(events, (std::vector<std::string>{"cancelled waiter gave up", "next writer"}));
}

TEST(AsyncRwLock, ExcludesWritersAcrossThreads) {
  asio::io_context io;
  AsyncRwLock<long> lock(0);
  std::atomic<int> inside_write{0};
  std::atomic<bool> overlap{false};
  // Eight tasks run 2000 rounds each. A task reads when (i + t) % 3 == 0 and writes otherwise, so
  // readers and writers mix on every thread.
  constexpr int kTasks = 8, kRounds = 2000;
  for (int t = 0; t < kTasks; ++t)
    asio::co_spawn(io, [&, t]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 3 == 0) {
          auto guard = co_await lock.read();
          // A nonzero count seen while holding a read guard would mean a writer was inside at the
          // same time.
          if (inside_write.load() != 0) overlap = true;
        } else {
          auto guard = co_await lock.write();
          // fetch_add returning nonzero means another writer already held the lock.
          if (inside_write.fetch_add(1) != 0) overlap = true;
          *guard += 1;
          inside_write.fetch_sub(1);
        }
      }
    }, asio::detached);
  std::vector<std::thread> threads;
  // Four threads run the same context, so coroutines resume on different threads and contend for
  // real.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap);
  long expected = 0;
  for (int t = 0; t < kTasks; ++t)
    for (int i = 0; i < kRounds; ++i) expected += (i + t) % 3 == 0 ? 0 : 1;
  // A new context performs the final read, because io.run() has returned with its work done.
  asio::io_context check;
  long value = -1;
  asio::co_spawn(check, [&]() -> asio::awaitable<void> { value = *(co_await lock.read()); }, asio::detached);
  check.run();
  EXPECT_EQ(value, expected);
}

TEST(AsyncRwLock, TasksDroppedWithTheRuntimeLeaveTheLockFree) {
  AsyncRwLock<int> lock(0);
  {
    asio::io_context io;
    // One task holds the lock across a wait that never ends; two more queue
    // behind it. Dropping the context drops all three.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto guard = co_await lock.write();
      // The 24 h timer cannot fire within run_for(20ms), so the write guard is still held when io
      // is destroyed.
      asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
      co_await forever.async_wait(asio::use_awaitable);
    }, asio::detached);
    for (int i = 0; i < 2; ++i)
      asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
        if (i == 0) {
          auto guard = co_await lock.write();
        } else {
          auto guard = co_await lock.read();
        }
      }, asio::detached);
    // 20 ms lets the first task take the lock and the other writer and the reader queue behind it.
    io.run_for(20ms);
  }
  // Leaving the block destroyed io along with the suspended coroutines and their guards. A writer
  // on a new context must then get the lock within 1 s.
  asio::io_context again;
  bool acquired = false;
  asio::co_spawn(again, [&]() -> asio::awaitable<void> {
    auto guard = co_await lock.write();
    acquired = true;
  }, asio::detached);
  again.run_for(1s);
  EXPECT_TRUE(acquired);
}

}  // namespace
}  // namespace kestrum
