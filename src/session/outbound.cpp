#include "session/outbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum::transport {

namespace asio = boost::asio;

// A producer waiting for room. Its message moves into the queue when room
// comes; the channel, with room for one value, carries the outcome to the
// waiting task even when it is sent before the task has started to wait.
struct OutboundQueue::Waiter {
  Waiter(protocol::AgentMessage m, const asio::any_io_executor& ex) : message(std::move(m)), outcome(ex, 1) {}
  protocol::AgentMessage message;
  bool resolved = false;  // under the queue's lock
  bool sent = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> outcome;
};

OutboundQueue::~OutboundQueue() = default;

PushResult OutboundQueue::try_push(protocol::AgentMessage& message) {
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_) return PushResult::Closed;
    if (items_.size() >= capacity_ || !waiters_.empty()) return PushResult::Full;
    items_.push_back(std::move(message));
    notify = on_message_;
  }
  if (notify) notify();
  return PushResult::Sent;
}

asio::awaitable<bool> OutboundQueue::push(protocol::AgentMessage message) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::function<void()> notify;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (closed_) co_return false;
      if (items_.size() < capacity_ && waiters_.empty()) {
        items_.push_back(std::move(message));
        notify = on_message_;
      } else {
        waiter = std::make_shared<Waiter>(std::move(message), executor);
        waiters_.push_back(waiter);
      }
    }
    if (!waiter) {
      if (notify) notify();
      co_return true;
    }
  }

  // A task stopped or dropped while it waits leaves the line.
  struct WithdrawOnExit {
    OutboundQueue* queue;
    const std::shared_ptr<Waiter>& waiter;
    ~WithdrawOnExit() { queue->withdraw(waiter); }
  } on_exit{this, waiter};

  co_await waiter->outcome.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard<std::mutex> hold(mutex_);
  co_return waiter->resolved && waiter->sent;
}

void OutboundQueue::withdraw(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!waiter->resolved) {
    waiter->resolved = true;
    std::erase(waiters_, waiter);
  }
}

std::optional<protocol::AgentMessage> OutboundQueue::try_pop() {
  std::shared_ptr<Waiter> admitted;
  std::optional<protocol::AgentMessage> out;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (items_.empty()) return std::nullopt;
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    if (!waiters_.empty()) {
      admitted = std::move(waiters_.front());
      waiters_.pop_front();
      items_.push_back(std::move(admitted->message));
      admitted->resolved = true;
      admitted->sent = true;
    }
  }
  if (admitted) admitted->outcome.try_send(boost::system::error_code{});
  return out;
}

bool OutboundQueue::empty() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return items_.empty();
}

void OutboundQueue::set_on_message(std::function<void()> on_message) {
  std::lock_guard<std::mutex> hold(mutex_);
  on_message_ = std::move(on_message);
}

void OutboundQueue::close() {
  std::deque<std::shared_ptr<Waiter>> refused;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    items_.clear();
    on_message_ = nullptr;
    refused.swap(waiters_);
    for (auto& w : refused) w->resolved = true;
  }
  for (auto& w : refused) w->outcome.try_send(boost::system::error_code{});
}

ReplyOutcome DeferringReplies::reply(protocol::AgentMessage message) {
  if (!deferred_.empty()) {
    deferred_.push_back(std::move(message));
    return ReplyOutcome::Queued;
  }
  switch (queue_.try_push(message)) {
    case PushResult::Sent:
      return ReplyOutcome::Queued;
    case PushResult::Full:
      deferred_.push_back(std::move(message));
      return ReplyOutcome::Queued;
    case PushResult::Closed:
      break;
  }
  return ReplyOutcome::Lost;
}

}  // namespace kestrum::transport
