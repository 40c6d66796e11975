/*
 * Checks that run_blocking, run_blocking_for and BlockingLane run work on other threads and hand
 * the result, or its exception, back to the awaiting coroutine on the thread that runs its
 * io_context. Each test drives a single io_context on the test thread, so every resumption is
 * observed there. Several tests use promises or sleeps to keep work blocked while a waiter times
 * out, is cancelled, or loses its context. They check that late results are dropped and that
 * frames the work writes into are not freed early. The last test uses settle_lent_work to count
 * and settle work handed out by a stopped context.
 */
#include "platform/blocking.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace kestrum::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs a value-returning coroutine to completion on io and returns its result; the optional means
// T need not be default-constructible.
template <typename T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  // The spawned lambda holds task by reference, which is sound only because io.run() below returns
  // before this function does.
  auto future = asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::use_future);
  io.run();
  // get() rethrows any exception the task ended with, which is how
  // AnExceptionOfTheWorkReachesTheWaiter sees the throw.
  future.get();
  return std::move(*out);
}

// The void form for coroutines with no result; it also rethrows through the future.
void run_on(asio::io_context& io, asio::awaitable<void> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  future.get();
}

TEST(Blocking, ReturnsTheValueFromAnotherThreadAndResumesOnTheCaller) {
  asio::io_context io;
  const auto caller = std::this_thread::get_id();
  auto [value, worker, resumed] = run_on(io, [&]() -> asio::awaitable<std::tuple<std::string, std::thread::id, std::thread::id>> {
    std::thread::id worker;
    std::string value = co_await run_blocking([&] {
      worker = std::this_thread::get_id();
      return std::string("done");
    });
    co_return std::tuple{value, worker, std::this_thread::get_id()};
  }());
  EXPECT_EQ(value, "done");
  EXPECT_NE(worker, caller);
  // io.run() runs on the test thread, so the coroutine must resume there even though the work ran
  // on another thread.
  EXPECT_EQ(resumed, caller);
}

TEST(Blocking, VoidWorkIsAwaitedToItsEnd) {
  asio::io_context io;
  std::atomic<bool> ran{false};
  run_on(io, [&]() -> asio::awaitable<void> {
    co_await run_blocking([&] {
      std::this_thread::sleep_for(20ms);
      ran = true;
    });
  }());
  EXPECT_TRUE(ran);
}

TEST(Blocking, AnExceptionOfTheWorkReachesTheWaiter) {
  asio::io_context io;
  EXPECT_THROW(run_on(io, [&]() -> asio::awaitable<int> {
    co_return co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
  }()), std::runtime_error);
}

// Six jobs on a two-thread lane: running counts jobs inside the work, and peak keeps the highest
// count ever seen.
TEST(Blocking, ALaneRunsNoMoreThanItsThreadsAtOnceAndEveryJobToItsEnd) {
  asio::io_context io;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  const std::vector<int> results = run_on(io, [&]() -> asio::awaitable<std::vector<int>> {
    BlockingLane lane(2);
    std::vector<std::future<int>> jobs;
    for (int i = 0; i < 6; ++i)
      jobs.push_back(asio::co_spawn(io, run_blocking(lane, [&, i] {
        const int now = ++running;
        // On failure compare_exchange_weak reloads seen, so the loop ends once peak is at least
        // now or the swap succeeds.
        for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(20ms);
        --running;
        return i;
      }), asio::use_future));
    std::vector<int> results;
    for (auto& job : jobs) {
      while (job.wait_for(0s) != std::future_status::ready) co_await asio::post(io, asio::use_awaitable);
      results.push_back(job.get());
    }
    co_return results;
  }());
  // Results come back in index order because the jobs are awaited in the order they were spawned,
  // whatever order the threads finished them in.
  EXPECT_EQ(results, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_LE(peak, 2);
}

TEST(Blocking, TimeLimitGivesItsErrorAndDropsTheLateResult) {
  asio::io_context io;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  Result<int> result = run_on(io, [&]() -> asio::awaitable<Result<int>> {
    auto work = [released, &finished]() -> Result<int> {
      released.wait();
      finished = true;
      return 7;
    };
    // The work blocks until release, so the 1500 ms limit always runs out first.
    co_return co_await run_blocking_for(1500ms, std::move(work));
  }());
  ASSERT_FALSE(result.ok());
  // The limit appears in whole seconds, so 1500 ms is reported as 1 s.
  EXPECT_EQ(result.error().message(), "timed out after 1 s");
  release.set_value();
  // After release the work still runs to its end (waits up to 200 × 5 ms = 1 s), showing that a
  // timeout abandons the result, not the thread.
  for (int i = 0; i < 200 && !finished; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(finished);

  // A fresh context is used because io.run() returned once the first task ended, which leaves io
  // stopped.
  asio::io_context again;
  Result<int> quick = run_on(again, run_blocking_for(10s, []() -> Result<int> { return 5; }));
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(*quick, 5);
}

TEST(Blocking, ACancelledWaiterWaitsForTheWorkItBorrowsFrom) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::atomic<bool> work_ended{false};
  bool ended_before_waiter = false;
  bool aborted = false;
  // Named: the coroutine reaches its captures through the lambda, which must
  // outlive it.
  auto waiter = [&]() -> asio::awaitable<void> {
    int borrowed = 0;
    co_await run_blocking([&] {
      std::this_thread::sleep_for(100ms);
      borrowed = 1;
      work_ended = true;
    });
    co_await asio::post(io, asio::use_awaitable);  // the cancellation lands here
  };
  // The completion handler records whether the coroutine ended with an exception, and whether the
  // borrowed work had already finished by then.
  asio::co_spawn(io, waiter(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
    aborted = e != nullptr;
    ended_before_waiter = work_ended;
  }));
  asio::steady_timer timer(io, 10ms);
  // Cancellation fires at 10 ms while the work still sleeps for 100 ms and writes into the
  // coroutine's frame.
  timer.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_TRUE(aborted);
  // The cancelled coroutine must not finish while its work can still write borrowed; the frame
  // outlives the work.
  EXPECT_TRUE(ended_before_waiter);
}

TEST(Blocking, CancellingATimeLimitedWaitEndsItAtOnce) {
  asio::io_context io;
  std::promise<void> release;
  auto released = release.get_future().share();
  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(io, run_blocking_for(10s, [released]() -> Status {
                   released.wait();
                   return ok_status();
                 }),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Status) { aborted = e != nullptr; }));
  asio::steady_timer timer(io, 20ms);
  timer.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  // The waiter gives up although the work is still blocked.
  io.run();
  EXPECT_TRUE(aborted);
  // Releasing lets the worker thread finish, so no job remains blocked after the test.
  release.set_value();
}

// A runtime torn down with its tasks while their work still runs: the work
// ends later, and its result must go nowhere.
TEST(Blocking, WorkThatEndsAfterItsWaitersContextIsGoneIsDropped) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ended{0};
  {
    asio::io_context io;
    // Two plain and two time-limited waits give four blocked jobs in all.
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(io, [&ended, released]() -> asio::awaitable<void> {
        auto work = [&ended, released] {
          released.wait();
          ++ended;
          return 1;
        };
        co_await run_blocking(std::move(work));
      }, asio::detached);
      asio::co_spawn(io, [&ended, released]() -> asio::awaitable<void> {
        auto work = [&ended, released]() -> Result<int> {
          released.wait();
          ++ended;
          return 1;
        };
        co_await run_blocking_for(10s, std::move(work));
      }, asio::detached);
    }
    // run_for gives the tasks time to hand out their work; the context is destroyed at the closing
    // brace while all four jobs are still blocked.
    io.run_for(50ms);
  }
  release.set_value();
  // Waits up to 1000 × 5 ms = 5 s for all four jobs to end with nowhere to deliver their results.
  for (int i = 0; i < 1000 && ended < 4; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ended, 4);
  // The pool serves on.
  asio::io_context io;
  EXPECT_EQ(run_on(io, run_blocking([] { return 7; })), 7);
}

// A runtime's end: its tasks will never resume, so work they handed out and
// that has not begun is dropped, and the work under way, which may write into
// their frames, is waited for before the frames may go.
TEST(Blocking, AStoppedContextDropsTheWorkNotBegunAndWaitsForTheWorkUnderWay) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_began{false};
  std::atomic<bool> first_ended{false};
  std::atomic<bool> second_ran{false};
  // A one-thread lane, so the second job must queue until the first one ends.
  BlockingLane lane(1);
  asio::io_context io;
  auto first = [&]() -> asio::awaitable<void> {
    int written = 0;
    auto work = [&] {
      first_began = true;
      released.wait();
      written = 1;
      first_ended = true;
    };
    co_await run_blocking(lane, std::move(work));
  };
  auto second = [&]() -> asio::awaitable<void> {
    auto work = [&] { second_ran = true; };
    co_await run_blocking(lane, std::move(work));
  };
  asio::co_spawn(io, first(), asio::detached);
  asio::co_spawn(io, second(), asio::detached);
  io.poll();  // both tasks run to their waits: one job under way, one queued behind it
  // The lane thread picks up the first job on its own schedule, so this waits up to 10 s for it to
  // start.
  for (int i = 0; i < 2000 && !first_began; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(first_began);
  // Stopping io means neither coroutine will ever resume.
  io.stop();

  // With no time to wait, both handed-out jobs are still reported as unsettled.
  EXPECT_EQ(settle_lent_work(io, 0ms), 2u);
  release.set_value();
  // After release the job under way finishes and the count drops to zero; the queued job is never
  // run.
  EXPECT_EQ(settle_lent_work(io, 60s), 0u);
  EXPECT_TRUE(first_ended);
  EXPECT_FALSE(second_ran);
}

}  // namespace
}  // namespace kestrum::platform
