/*
 * Keeps the channel's state in one mutex-guarded Shared block: a count of live senders and a count
 * of pending signals. Each sender adds to the first for its lifetime, each send adds to the
 * second, and each receive takes one signal. wait_for_shutdown polls that block on a steady timer
 * until a signal or a disconnection.
 */
#include "core/shutdown_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum {

ShutdownChannel::ShutdownChannel() : shared_(std::make_shared<Shared>()) {}

ShutdownChannel::Sender::Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  std::lock_guard lock(shared_->mutex);
  ++shared_->senders;
}

// Delegating to the main constructor makes each copy count as one more live sender.
ShutdownChannel::Sender::Sender(const Sender& other) : Sender(other.shared_) {}

ShutdownChannel::Sender::~Sender() {
  std::lock_guard lock(shared_->mutex);
  --shared_->senders;
}

void ShutdownChannel::Sender::send() const {
  std::lock_guard lock(shared_->mutex);
  ++shared_->pending;
}

ShutdownChannel::Poll ShutdownChannel::Receiver::try_receive() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->pending > 0) {
    --shared_->pending;
    return Poll::Signal;
  }
  // A pending signal comes before disconnection: with 0 senders and 1 pending, the first poll
  // gives Signal and the next gives Disconnected.
  return shared_->senders == 0 ? Poll::Disconnected : Poll::Empty;
}

boost::asio::awaitable<ShutdownChannel::Poll> wait_for_shutdown(ShutdownChannel::Receiver receiver,
                                                                std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    const ShutdownChannel::Poll poll = receiver.try_receive();
    if (poll != ShutdownChannel::Poll::Empty) co_return poll;
    timer.expires_after(period);
    // as_tuple keeps a timer error from throwing, so the loop simply polls again.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace kestrum
