// Tasks with a handle that can stop them: a task started with spawn_task runs
// on the runtime on its own; its handle can be dropped (the task runs on),
// aborted (the task stops at its next wait and is not resumed past it), or
// awaited.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kestrum::transport {

class TaskHandle {
 public:
  TaskHandle() = default;

  // Stops the task at its next wait; nothing when it has ended already.
  void abort() const;
  bool is_finished() const;
  // Waits until the task has ended, however it ended. One waiter at a time.
  boost::asio::awaitable<void> join() const;

  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  friend TaskHandle spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
  std::shared_ptr<State> state_;
};

// Starts the task on its own strand of the executor's context.
TaskHandle spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

}  // namespace kestrum::transport
