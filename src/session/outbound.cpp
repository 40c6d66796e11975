#include "session/outbound.h"

#include <string>
#include <vector>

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
  Waiter(protocol::AgentMessage m, std::size_t n, const asio::any_io_executor& ex)
      : message(std::move(m)), bytes(n), outcome(ex, 1) {}
  protocol::AgentMessage message;
  std::size_t bytes;
  bool resolved = false;  // under the queue's lock
  bool sent = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> outcome;
};

namespace {

std::size_t wire_size(const protocol::AgentMessage& message) {
  Result<std::string> text = protocol::serialize_agent_message(message);
  return text.ok() ? text->size() : 0;
}

}  // namespace

OutboundQueue::~OutboundQueue() = default;

bool OutboundQueue::fits(std::size_t bytes) const {
  return items_.empty() || (items_.size() < capacity_ && bytes_ + bytes <= byte_capacity_);
}

void OutboundQueue::append(protocol::AgentMessage message, std::size_t bytes) {
  items_.push_back(Item{std::move(message), bytes});
  bytes_ += bytes;
}

PushResult OutboundQueue::try_push(protocol::AgentMessage& message) {
  const std::size_t bytes = wire_size(message);
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_) return PushResult::Closed;
    if (!waiters_.empty() || !fits(bytes)) return PushResult::Full;
    append(std::move(message), bytes);
    notify = on_message_;
  }
  if (notify) notify();
  return PushResult::Sent;
}

asio::awaitable<bool> OutboundQueue::push(protocol::AgentMessage message) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::size_t bytes = wire_size(message);
  std::shared_ptr<Waiter> waiter;
  {
    std::function<void()> notify;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (closed_) co_return false;
      if (waiters_.empty() && fits(bytes)) {
        append(std::move(message), bytes);
        notify = on_message_;
      } else {
        waiter = std::make_shared<Waiter>(std::move(message), bytes, executor);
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
  std::vector<std::shared_ptr<Waiter>> admitted;
  std::optional<protocol::AgentMessage> out;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (items_.empty()) return std::nullopt;
    out.emplace(std::move(items_.front().message));
    bytes_ -= items_.front().bytes;
    items_.pop_front();
    // In arrival order: a large message at the head of the line is not
    // overtaken by the small ones behind it.
    while (!waiters_.empty() && fits(waiters_.front()->bytes)) {
      std::shared_ptr<Waiter> waiter = std::move(waiters_.front());
      waiters_.pop_front();
      append(std::move(waiter->message), waiter->bytes);
      waiter->resolved = true;
      waiter->sent = true;
      admitted.push_back(std::move(waiter));
    }
  }
  for (const auto& waiter : admitted) waiter->outcome.try_send(boost::system::error_code{});
  return out;
}

bool OutboundQueue::empty() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return items_.empty();
}

std::size_t OutboundQueue::bytes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return bytes_;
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
    bytes_ = 0;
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
