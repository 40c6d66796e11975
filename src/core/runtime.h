// The asynchronous runtime: one io_context served by one worker thread per
// logical processor. block_on runs a coroutine on it and waits on the calling
// thread; destroying the runtime cancels and drops every task still alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/error.h"

namespace kestrum {

class Runtime {
 public:
  // Throws std::system_error when the threads cannot be made; main turns that
  // into its fatal exit.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return *context_; }
  boost::asio::io_context::executor_type executor() { return context_->get_executor(); }

  template <typename T>
  T block_on(boost::asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(*context_, std::move(task), [&promise](std::exception_ptr e, T value) {
      if (e)
        promise.set_exception(e);
      else
        promise.set_value(std::move(value));
    });
    return future.get();
  }

  // Stops every task where it stands, for good, and waits up to `limit` for
  // the blocking jobs they started (those not yet begun are dropped): such a
  // job may write into its task's frame, so the frames may go only after it.
  // Returns how many jobs still run at the limit; the runtime then never
  // frees its tasks' frames, and a process that ends soon after is the
  // price of a job that would not end.
  std::size_t stop(std::chrono::milliseconds limit);

 private:
  void stop_threads();

  std::unique_ptr<boost::asio::io_context> context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
  std::size_t jobs_left_ = 0;
};

// A service's stop, before its stopped report: the runtime's stop with a
// WARN under `target` when jobs outlast `limit`.
void stop_tasks(Runtime& runtime, std::string_view target, std::chrono::milliseconds limit);

// Runs a service's body on a runtime of its own, made here; the runtime is
// left in `runtime` so that the service stops its tasks before its stopped
// report and frees them only after it. Failing to make it, or an exception
// out of the body, is an error under the given sentences.
template <typename Body>
Status run_on_own_runtime(std::optional<Runtime>& runtime, unsigned threads, Body body,
                          std::string_view create_failed, std::string_view body_failed) {
  try {
    runtime.emplace(threads);
  } catch (const std::exception& e) {
    return Error(e.what()).context(std::string(create_failed));
  }
  try {
    return runtime->block_on(body());
  } catch (const std::exception& e) {
    return Error(e.what()).context(std::string(body_failed));
  }
}

}  // namespace kestrum
