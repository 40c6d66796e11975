// The session's outbound queue: room for a fixed number of messages and of
// bytes, many producers (the session's tasks, the dispatcher), one consumer
// (the session loop, which writes what it takes to the socket).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/logging.h"
#include "platform/error.h"
#include "protocol/agent_message.h"

namespace kestrum::transport {

// A message from this size on the wire counts as large: its memory is worth
// handing back to the system once it has gone out.
inline constexpr std::size_t kLargeMessageBytes = 64 * 1024;
// Binary data from this size on is left out of a queued message's text and
// made text only as it goes out: as text it would weigh three times more.
inline constexpr std::size_t kSplicedDataBytes = 64 * 1024;

// A message as it goes on the wire. It is serialised once, when it is
// queued: its weight in the queue is the text that is written, and a large
// message is never held twice, as a message and as its text; large binary
// data is held as its bytes until it goes out. Of the message itself only
// the line logged once it has gone out is kept.
struct OutboundFrame {
  static OutboundFrame of(const protocol::AgentMessage& message);

  Result<protocol::SplitText> text = protocol::SplitText();
  logging::Level sent_level = logging::Level::Debug;
  std::string sent_line;

  std::size_t bytes() const { return text.ok() ? text->size() : 0; }
  bool large() const { return bytes() >= kLargeMessageBytes; }
  void log_sent() const;
};

enum class PushResult { Sent, Full, Closed };

class OutboundQueue {
 public:
  static constexpr std::size_t kCapacity = 100;
  // Messages are counted by their size on the wire. A hundred large messages
  // (log uploads of up to 4 MiB, script output) behind a slow server would
  // otherwise hold hundreds of megabytes; a message larger than the bound
  // still goes in alone, once the queue is empty.
  static constexpr std::size_t kByteCapacity = 8 * 1024 * 1024;

  explicit OutboundQueue(std::size_t capacity = kCapacity, std::size_t byte_capacity = kByteCapacity)
      : capacity_(capacity), byte_capacity_(byte_capacity) {}
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;
  ~OutboundQueue();

  // Waits while the message does not fit (producers are served in arrival
  // order); false once the queue is closed, the message then being lost.
  // The message is serialised on the producer's side, before it waits.
  boost::asio::awaitable<bool> push(protocol::AgentMessage message);
  // Never waits. The frame or message is moved out only when it was sent.
  PushResult try_push(OutboundFrame& frame);
  PushResult try_push(protocol::AgentMessage& message);

  // The consumer's side.
  std::optional<OutboundFrame> try_pop();
  bool empty() const;
  // The wire size of the messages queued.
  std::size_t bytes() const;
  // How many of the messages queued are large.
  std::size_t large_messages() const;
  // Called, outside the queue's lock, whenever a message has been queued.
  void set_on_message(std::function<void()> on_message);
  // The consumer has gone: every waiting and later push fails.
  void close();

 private:
  struct Waiter;
  void withdraw(const std::shared_ptr<Waiter>& waiter);
  // Under the lock.
  bool fits(std::size_t bytes) const;
  void append(OutboundFrame frame);

  const std::size_t capacity_;
  const std::size_t byte_capacity_;
  mutable std::mutex mutex_;
  std::deque<OutboundFrame> items_;
  std::size_t bytes_ = 0;
  std::size_t large_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::function<void()> on_message_;
  bool closed_ = false;
};

// What a task holds to report to the server: a clone of the session's
// sending side.
class OutboundSender {
 public:
  OutboundSender() = default;
  explicit OutboundSender(std::shared_ptr<OutboundQueue> queue) : queue_(std::move(queue)) {}

  // True when queued; false when the session is gone.
  boost::asio::awaitable<bool> push(protocol::AgentMessage message) const {
    if (!queue_) co_return false;
    co_return co_await queue_->push(std::move(message));
  }
  PushResult try_push(protocol::AgentMessage& message) const {
    return queue_ ? queue_->try_push(message) : PushResult::Closed;
  }

 private:
  std::shared_ptr<OutboundQueue> queue_;
};

// The outcome of a reply that the dispatcher hands over without waiting.
enum class ReplyOutcome { Queued, Lost };

// How the dispatcher's inline replies reach the session. The dispatcher runs
// inside the loop that drains the queue, so a reply must never wait for room
// in it; a reply is lost only when the session is gone.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual ReplyOutcome reply(protocol::AgentMessage message) = 0;
};

// The session's replies: into the queue when it has room, otherwise kept in
// `deferred`, which the session loop writes before the queue's next message.
// Once a reply is deferred, the following ones are too, to keep their order.
class DeferringReplies final : public ReplySink {
 public:
  DeferringReplies(OutboundQueue& queue, std::deque<OutboundFrame>& deferred) : queue_(queue), deferred_(deferred) {}
  ReplyOutcome reply(protocol::AgentMessage message) override;

 private:
  OutboundQueue& queue_;
  std::deque<OutboundFrame>& deferred_;
};

}  // namespace kestrum::transport
