#include "session/task_gate.h"

#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum::transport {

namespace asio = boost::asio;

// The channel, with room for one value, carries the admission to the task
// even when it comes before the task has started to wait.
struct TaskGate::Ticket::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : admission(ex, 1) {}
  bool admitted = false;  // under the line's lock
  bool left = false;      // under the line's lock
  asio::experimental::concurrent_channel<void(boost::system::error_code)> admission;
};

struct TaskGate::Ticket::Line {
  explicit Line(std::size_t l) : limit(l) {}
  const std::size_t limit;
  mutable std::mutex mutex;
  std::size_t running = 0;
  std::deque<std::shared_ptr<Waiter>> waiting;
};

TaskGate::TaskGate(std::size_t limit) : line_(std::make_shared<Ticket::Line>(limit == 0 ? 1 : limit)) {}

TaskGate::Ticket TaskGate::enter(const asio::any_io_executor& executor) {
  auto waiter = std::make_shared<Ticket::Waiter>(executor);
  std::lock_guard<std::mutex> hold(line_->mutex);
  if (line_->running < line_->limit && line_->waiting.empty()) {
    ++line_->running;
    waiter->admitted = true;
  } else {
    line_->waiting.push_back(waiter);
  }
  return Ticket(line_, std::move(waiter));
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
  // The lock lives in a plain function: GCC 12 corrupted the frame of this
  // coroutine when it returned from inside the lock's scope.
  auto is_admitted = [this] {
    std::lock_guard<std::mutex> hold(line_->mutex);
    return waiter_->admitted;
  };
  if (is_admitted()) co_return true;
  auto [ec] = co_await waiter_->admission.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec && is_admitted();
}

TaskGate::Ticket::~Ticket() {
  if (!line_ || !waiter_) return;  // moved from
  std::vector<std::shared_ptr<Waiter>> admitted;
  {
    std::lock_guard<std::mutex> hold(line_->mutex);
    if (waiter_->left) return;
    waiter_->left = true;
    if (!waiter_->admitted) {
      std::erase(line_->waiting, waiter_);
      return;
    }
    --line_->running;
    while (line_->running < line_->limit && !line_->waiting.empty()) {
      std::shared_ptr<Waiter> next = std::move(line_->waiting.front());
      line_->waiting.pop_front();
      next->admitted = true;
      ++line_->running;
      admitted.push_back(std::move(next));
    }
  }
  for (const auto& next : admitted) next->admission.try_send(boost::system::error_code{});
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
  if (admitted) co_await std::move(admission->task);
}

}  // namespace

asio::awaitable<void> run_admitted(TaskGate::Ticket ticket, asio::awaitable<void> task) {
  return admit_then_run(std::make_shared<Admission>(Admission{std::move(ticket), std::move(task)}));
}

RequestTaskLimits::RequestTaskLimits(std::size_t per_kind) {
  gates_.reserve(static_cast<std::size_t>(RequestKind::Count));
  for (std::size_t k = 0; k < static_cast<std::size_t>(RequestKind::Count); ++k) gates_.emplace_back(per_kind);
}

}  // namespace kestrum::transport
