/*
 * Implements the bounded outbound queue between many producers and the one session loop that
 * writes to the socket. Messages are serialised into OutboundFrame on the producer's side.
 * try_push never waits, while push either appends at once or joins an arrival-ordered line of
 * Waiters. Each try_pop frees room and admits waiters from the head of that line, waking each
 * through its one-slot channel. close empties everything and wakes all waiters with a refusal. One
 * mutex guards the counters and the waiter line, and callbacks and wake-ups run after it is
 * released.
 */
#include "session/outbound.h"

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum::transport {

namespace asio = boost::asio;
using protocol::AgentMessage;

// A producer waiting for room. Its frame moves into the queue when room
// comes; the channel, with room for one value, carries the outcome to the
// waiting task even when it is sent before the task has started to wait.
struct OutboundQueue::Waiter {
  // bytes is taken while the frame is still held, so try_pop can test the fit before moving the
  // frame into the queue.
  Waiter(OutboundFrame f, const asio::any_io_executor& ex) : frame(std::move(f)), bytes(frame.bytes()), outcome(ex, 1) {}
  OutboundFrame frame;
  std::size_t bytes;
  bool resolved = false;  // under the queue's lock
  // Set, together with resolved, only by try_pop. A waiter resolved by close or withdraw keeps
  // false.
  bool sent = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> outcome;
};

namespace {

constexpr std::string_view kTarget = "kestrum_agent::transport::websocket";

// The line written after a queued message has gone out.
void describe_sent(const AgentMessage& message, logging::Level& level, std::string& line) {
  using logging::Level;
  const auto& v = message.value;
  if (const auto* m = std::get_if<AgentMessage::Metrics>(&v)) {
    level = Level::Info;
    line = fmt::format("Metrics: CPU={:.1f}%, Mem={:.1f}%, Disk={:.1f}%", m->payload.cpu_percent,
                       m->payload.memory_percent, m->payload.disk_percent);
  } else if (const auto* m = std::get_if<AgentMessage::NetworkState>(&v)) {
    level = Level::Debug;
    line = fmt::format("Sent network state: {} interfaces, hash={}", m->payload.interfaces.size(),
                       m->payload.state_hash);
  } else if (std::holds_alternative<AgentMessage::Heartbeat>(v)) {
    level = Level::Debug;
    line = "Sent heartbeat";
  } else if (std::holds_alternative<AgentMessage::InventoryReport>(v)) {
    level = Level::Info;
    line = "Sent hardware inventory report";
  } else if (const auto* m = std::get_if<AgentMessage::UserInventoryReport>(&v)) {
    level = Level::Info;
    line = fmt::format("Sent user inventory report: {} users, join_type={}", m->payload.users.size(),
                       m->payload.domain_join_type);
  } else if (const auto* m = std::get_if<AgentMessage::UserActionResult>(&v)) {
    level = Level::Info;
    line = fmt::format("Sent user action result: action_id={} success={}", m->payload.action_id.to_string(),
                       m->payload.success);
  } else if (const auto* m = std::get_if<AgentMessage::TunnelReady>(&v)) {
    level = Level::Info;
    line = fmt::format("Sent TunnelReady for session: {}", m->session_id);
  } else if (const auto* m = std::get_if<AgentMessage::TunnelData>(&v)) {
    level = Level::Debug;
    line = fmt::format("Sent TunnelData on channel: {}", m->channel_id);
  } else if (const auto* m = std::get_if<AgentMessage::TunnelError>(&v)) {
    level = Level::Warn;
    line = fmt::format("Sent TunnelError on channel {}: {}", m->channel_id, m->error);
  } else {
    level = Level::Debug;
    line = fmt::format("Sent message: Discriminant({})", v.index());
  }
}

}  // namespace

// The log line is built now, because only the text is kept once the frame exists.
OutboundFrame OutboundFrame::of(const AgentMessage& message) {
  OutboundFrame frame;
  frame.text = protocol::serialize_agent_message_split(message, kSplicedDataBytes);
  describe_sent(message, frame.sent_level, frame.sent_line);
  return frame;
}

void OutboundFrame::log_sent() const { logging::event(sent_level, kTarget, sent_line); }

OutboundQueue::~OutboundQueue() = default;

bool OutboundQueue::fits(std::size_t bytes) const {
  // An empty queue admits any frame, so a message over the byte bound goes in alone. Under the 8
  // MiB bound with 7 MiB queued, a 2 MiB frame waits, and goes in once the queue is empty.
  return items_.empty() || (items_.size() < capacity_ && bytes_ + bytes <= byte_capacity_);
}

void OutboundQueue::append(OutboundFrame frame) {
  bytes_ += frame.bytes();
  if (frame.large()) ++large_;
  items_.push_back(std::move(frame));
}

PushResult OutboundQueue::try_push(OutboundFrame& frame) {
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_) return PushResult::Closed;
    // A non-empty waiter line refuses even a frame that fits, so try_push never overtakes a
    // producer already waiting.
    if (!waiters_.empty() || !fits(frame.bytes())) return PushResult::Full;
    append(std::move(frame));
    // The callback is copied under the lock and called after it is released, so it may call back
    // into the queue.
    notify = on_message_;
  }
  if (notify) notify();
  return PushResult::Sent;
}

PushResult OutboundQueue::try_push(AgentMessage& message) {
  OutboundFrame frame = OutboundFrame::of(message);
  const PushResult result = try_push(frame);
  // The message is cleared only when taken. On Full or Closed the caller keeps it, and the frame
  // built here is dropped.
  if (result == PushResult::Sent) message = AgentMessage{};
  return result;
}

asio::awaitable<bool> OutboundQueue::push(AgentMessage message) {
  // The executor is taken first, because a Waiter's channel is built on it.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  OutboundFrame frame = OutboundFrame::of(message);
  // Only the text is held from here on, while waiting for room too.
  message = AgentMessage{};
  std::shared_ptr<Waiter> waiter;
  bool refused = false;
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_) {
      refused = true;
    } else if (waiters_.empty() && fits(frame.bytes())) {
      append(std::move(frame));
      notify = on_message_;
    } else {
      waiter = std::make_shared<Waiter>(std::move(frame), executor);
      waiters_.push_back(waiter);
    }
  }
  if (refused) co_return false;
  if (!waiter) {
    if (notify) notify();
    co_return true;
  }

  // A task stopped or dropped while it waits leaves the line.
  struct WithdrawOnExit {
    OutboundQueue* queue;
    const std::shared_ptr<Waiter>& waiter;
    ~WithdrawOnExit() { queue->withdraw(waiter); }
  } on_exit{this, waiter};

  // as_tuple keeps the received error code from throwing; the outcome is read from the flags
  // instead.
  co_await waiter->outcome.async_receive(asio::as_tuple(asio::use_awaitable));
  bool sent = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // A waiter resolved by close keeps sent false, so the push reports the message lost.
    sent = waiter->resolved && waiter->sent;
  }
  co_return sent;
}

void OutboundQueue::withdraw(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!waiter->resolved) {
    waiter->resolved = true;
    std::erase(waiters_, waiter);
  }
}

std::optional<OutboundFrame> OutboundQueue::try_pop() {
  std::vector<std::shared_ptr<Waiter>> admitted;
  std::optional<OutboundFrame> out;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Waiters are admitted only here, since a pop is what frees room.
    if (items_.empty()) return std::nullopt;
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    bytes_ -= out->bytes();
    if (out->large()) --large_;
    // In arrival order: a large message at the head of the line is not
    // overtaken by the small ones behind it.
    while (!waiters_.empty() && fits(waiters_.front()->bytes)) {
      // Example: with 5 MiB queued after the pop under an 8 MiB bound, a 3 MiB waiter is admitted,
      // reaching 8 MiB. A 1 MiB waiter behind it stays.
      std::shared_ptr<Waiter> waiter = std::move(waiters_.front());
      waiters_.pop_front();
      append(std::move(waiter->frame));
      waiter->resolved = true;
      waiter->sent = true;
      admitted.push_back(std::move(waiter));
    }
  }
  // Wake-ups go out after the lock is released, and each admitted push then reads sent as true.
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

std::size_t OutboundQueue::large_messages() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return large_;
}

void OutboundQueue::set_on_message(std::function<void()> on_message) {
  std::lock_guard<std::mutex> hold(mutex_);
  on_message_ = std::move(on_message);
}

// Queued frames are dropped, not written. The waiters taken out are resolved with sent false and
// woken outside the lock. Any push or try_push afterwards is refused at once.
void OutboundQueue::close() {
  std::deque<std::shared_ptr<Waiter>> refused;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    items_.clear();
    bytes_ = 0;
    large_ = 0;
    on_message_ = nullptr;
    refused.swap(waiters_);
    for (auto& w : refused) w->resolved = true;
  }
  for (auto& w : refused) w->outcome.try_send(boost::system::error_code{});
}

// A reply never waits. Once anything is deferred, later replies join deferred_ behind it even if
// the queue has room, and a Full queue starts deferring. Only a closed queue loses the reply.
ReplyOutcome DeferringReplies::reply(AgentMessage message) {
  OutboundFrame frame = OutboundFrame::of(message);
  if (!deferred_.empty()) {
    deferred_.push_back(std::move(frame));
    return ReplyOutcome::Queued;
  }
  switch (queue_.try_push(frame)) {
    case PushResult::Sent:
      return ReplyOutcome::Queued;
    case PushResult::Full:
      deferred_.push_back(std::move(frame));
      return ReplyOutcome::Queued;
    case PushResult::Closed:
      break;
  }
  return ReplyOutcome::Lost;
}

}  // namespace kestrum::transport
