#include "session/task.h"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum::transport {

namespace asio = boost::asio;

struct TaskHandle::State {
  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)), ended(strand, 1) {}

  asio::strand<asio::any_io_executor> strand;
  // Emitted on the strand only, where the task itself runs.
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
  // Carries the one "ended" signal to a joiner, even one that comes late.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
};

TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto state = std::make_shared<TaskHandle::State>(asio::make_strand(executor));
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                   // An aborted task ends with operation_aborted; a task that
                   // failed otherwise has nobody to tell. Either way it is over.
                   state->finished = true;
                   state->ended.try_send(boost::system::error_code{});
                 }));
  TaskHandle handle;
  handle.state_ = std::move(state);
  return handle;
}

void TaskHandle::abort() const {
  if (!state_ || state_->finished) return;
  asio::post(state_->strand, [state = state_] {
    if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const { return state_ && state_->finished; }

asio::awaitable<void> TaskHandle::join() const {
  if (!state_) co_return;
  co_await state_->ended.async_receive(asio::as_tuple(asio::use_awaitable));
  // Later joiners find it ended too.
  state_->ended.try_send(boost::system::error_code{});
}

}  // namespace kestrum::transport
