// Work that blocks (WMI, the Service Control Manager, account calls, long
// registry walks, file hashing) runs on a small pool of its own threads, never
// on the I/O threads. A coroutine awaits the result and resumes on its own
// executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include "platform/error.h"

namespace kestrum::platform {

// The process's blocking pool (made on first use; its threads are set up
// for COM on Windows).
boost::asio::any_io_executor blocking_executor();

namespace blocking_detail {
class Job;
}

// Threads of its own, at most `max_threads` of them, for blocking work that
// waits on the network (name look-ups, the neighbour table). Such a call may
// take seconds; on the shared pool a handful of them would hold up every
// registry query, service call and inventory read behind them. Threads are
// made as work arrives, up to the bound; once the lane is dropped, they end
// when the work given to it is done.
class BlockingLane {
 public:
  explicit BlockingLane(std::size_t max_threads);
  ~BlockingLane();
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  void post(blocking_detail::Job job);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs `work` on the blocking pool and returns what it returned. The work
// cannot be stopped once it has started, so cancelling the awaiting task
// takes effect only when the work has ended: the work may borrow the
// caller's locals.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F work);
// The same on a lane of its own instead of the shared pool.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingLane& lane, F work);

// For a context whose threads have stopped for good: the work its tasks gave
// to run_blocking and has not started is dropped, and the work under way is
// waited for, up to `limit`. Returns how many jobs still run then; while any
// does, the context must not be destroyed, as the jobs may write into the
// frames of its tasks.
std::size_t settle_lent_work(boost::asio::execution_context& context, std::chrono::milliseconds limit);

// As run_blocking for work that returns a Result, but the waiting ends after
// `limit`: the result is then the error "timed out after N s" (N the limit
// in whole seconds), and what the work returns later is dropped. A
// cancellation of the awaiting task, too, ends the waiting at once. The work
// may outlive the caller, so it must own what it uses.
template <typename F>
auto run_blocking_for(std::chrono::milliseconds limit, F work) -> boost::asio::awaitable<std::invoke_result_t<F>>;

}  // namespace kestrum::platform

#include "platform/internal/blocking_impl.h"
