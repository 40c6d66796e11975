#include "session/task_gate.h"

#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum::transport {

namespace asio = boost::asio;

// The channel, with room for one value, carries the answer (admitted or
// refused) to the task even when it comes before the task has started to
// wait. It is sent only by release() and close(), which run on a live
// runtime; never by a destructor, which may run while the runtime is being
// torn down and has nowhere left to deliver it.
struct TaskGate::Ticket::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : answer(ex, 1) {}
  enum class State { Waiting, Admitted, Refused } state = State::Waiting;  // under the line's lock
  bool left = false;                                                       // under the line's lock
  asio::experimental::concurrent_channel<void(boost::system::error_code)> answer;
};

struct TaskGate::Ticket::Line {
  explicit Line(std::size_t l) : limit(l) {}
  const std::size_t limit;
  mutable std::mutex mutex;
  std::size_t running = 0;
  bool closed = false;
  std::deque<std::shared_ptr<Waiter>> waiting;
};

TaskGate::TaskGate(std::size_t limit) : line_(std::make_shared<Ticket::Line>(limit == 0 ? 1 : limit)) {}

TaskGate::Ticket TaskGate::enter(const asio::any_io_executor& executor) {
  using State = Ticket::Waiter::State;
  auto waiter = std::make_shared<Ticket::Waiter>(executor);
  std::lock_guard<std::mutex> hold(line_->mutex);
  if (line_->closed) {
    waiter->state = State::Refused;
  } else if (line_->running < line_->limit && line_->waiting.empty()) {
    ++line_->running;
    waiter->state = State::Admitted;
  } else {
    line_->waiting.push_back(waiter);
  }
  return Ticket(line_, std::move(waiter));
}

void TaskGate::close() {
  std::deque<std::shared_ptr<Ticket::Waiter>> refused;
  {
    std::lock_guard<std::mutex> hold(line_->mutex);
    line_->closed = true;
    refused.swap(line_->waiting);
    for (const auto& w : refused) w->state = Ticket::Waiter::State::Refused;
  }
  for (const auto& w : refused) w->answer.try_send(boost::system::error_code{});
}

std::size_t TaskGate::running() const {
  std::lock_guard<std::mutex> hold(line_->mutex);
  return line_->running;
}

std::size_t TaskGate::waiting() const {
  std::lock_guard<std::mutex> hold(line_->mutex);
  return line_->waiting.size();
}

asio::awaitable<bool> TaskGate::Ticket::admitted() {
  using State = Waiter::State;
  // The lock lives in a plain function: GCC 12 corrupted the frame of this
  // coroutine when it returned from inside the lock's scope.
  auto state = [this] {
    std::lock_guard<std::mutex> hold(line_->mutex);
    return waiter_->state;
  };
  const State now = state();
  if (now != State::Waiting) co_return now == State::Admitted;
  auto [ec] = co_await waiter_->answer.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec && state() == State::Admitted;
}

namespace {

// Gives back what the ticket holds; the waiters admitted in its place, to be
// told once the lock is released. Only a release admits anyone.
template <typename Line, typename Waiter>
std::vector<std::shared_ptr<Waiter>> leave(Line& line, Waiter& waiter, bool admit_next) {
  std::vector<std::shared_ptr<Waiter>> admitted;
  std::lock_guard<std::mutex> hold(line.mutex);
  if (waiter.left) return admitted;
  waiter.left = true;
  if (waiter.state != Waiter::State::Admitted) {
    std::erase_if(line.waiting, [&](const auto& w) { return w.get() == &waiter; });
    return admitted;
  }
  --line.running;
  while (admit_next && line.running < line.limit && !line.waiting.empty()) {
    std::shared_ptr<Waiter> next = std::move(line.waiting.front());
    line.waiting.pop_front();
    next->state = Waiter::State::Admitted;
    ++line.running;
    admitted.push_back(std::move(next));
  }
  return admitted;
}

}  // namespace

void TaskGate::Ticket::release() {
  if (!line_ || !waiter_) return;  // moved from
  for (const auto& next : leave(*line_, *waiter_, true)) next->answer.try_send(boost::system::error_code{});
}

TaskGate::Ticket::~Ticket() {
  if (!line_ || !waiter_) return;  // moved from
  (void)leave(*line_, *waiter_, false);
}

namespace {

// Held by a shared pointer, so that the coroutine takes one copyable
// parameter.
struct Admission {
  TaskGate::Ticket ticket;
  asio::awaitable<void> task;
};

asio::awaitable<void> admit_then_run(std::shared_ptr<Admission> admission) {
  const bool admitted = co_await admission->ticket.admitted();
  std::exception_ptr failure;
  if (admitted) {
    try {
      co_await std::move(admission->task);
    } catch (...) {
      // An aborted task ends here too: its slot goes to the next in line.
      failure = std::current_exception();
    }
  }
  admission->ticket.release();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

asio::awaitable<void> run_admitted(TaskGate::Ticket ticket, asio::awaitable<void> task) {
  return admit_then_run(std::make_shared<Admission>(Admission{std::move(ticket), std::move(task)}));
}

RequestTaskLimits::RequestTaskLimits(std::size_t per_kind) {
  gates_.reserve(static_cast<std::size_t>(RequestKind::Count));
  for (std::size_t k = 0; k < static_cast<std::size_t>(RequestKind::Count); ++k) gates_.emplace_back(per_kind);
}

void RequestTaskLimits::close() {
  for (TaskGate& gate : gates_) gate.close();
}

}  // namespace kestrum::transport
