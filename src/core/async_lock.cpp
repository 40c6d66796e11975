#include "core/async_lock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum {

namespace asio = boost::asio;

// The channel carries the single "granted" signal from the releasing thread to
// the waiting task; with room for one value the signal is never lost, even
// when it is sent before the task has started to wait.
struct RwLockCore::Waiter {
  Waiter(const asio::any_io_executor& ex, bool exclusive_) : exclusive(exclusive_), granted_signal(ex, 1) {}
  const bool exclusive;
  bool granted = false;  // under RwLockCore::mutex_
  asio::experimental::concurrent_channel<void(boost::system::error_code)> granted_signal;
};

RwLockCore::~RwLockCore() = default;

asio::awaitable<void> RwLockCore::lock_shared() { return acquire(false); }
asio::awaitable<void> RwLockCore::lock() { return acquire(true); }

asio::awaitable<void> RwLockCore::acquire(bool exclusive) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  WaiterPtr waiter;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (queue_.empty() && !writer_ && (!exclusive || readers_ == 0)) {
      if (exclusive)
        writer_ = true;
      else
        ++readers_;
    } else {
      waiter = std::make_shared<Waiter>(executor, exclusive);
      queue_.push_back(waiter);
    }
  }
  if (!waiter) co_return;

  // Runs when the wait is cancelled or the task is dropped while it waits
  // (the runtime going away).
  struct AbandonOnDrop {
    RwLockCore* core;
    WaiterPtr* waiter;
    bool armed = true;
    ~AbandonOnDrop() {
      if (armed) core->abandon(*waiter);
    }
  } on_drop{this, &waiter};

  const auto [ec] = co_await waiter->granted_signal.async_receive(asio::as_tuple(asio::use_awaitable));
  // A cancelled wait leaves the queue without the lock (on_drop hands it on
  // if it was granted meanwhile); the caller sees the cancellation.
  if (ec) throw boost::system::system_error(ec);
  on_drop.armed = false;
}

void RwLockCore::unlock_shared() {
  std::deque<WaiterPtr> to_wake;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    --readers_;
    to_wake = grant_locked();
  }
  wake(to_wake);
}

void RwLockCore::unlock() {
  std::deque<WaiterPtr> to_wake;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    writer_ = false;
    to_wake = grant_locked();
  }
  wake(to_wake);
}

std::deque<RwLockCore::WaiterPtr> RwLockCore::grant_locked() {
  std::deque<WaiterPtr> granted;
  while (!queue_.empty() && !writer_) {
    WaiterPtr& next = queue_.front();
    if (next->exclusive) {
      if (readers_ != 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    next->granted = true;
    granted.push_back(std::move(next));
    queue_.pop_front();
  }
  return granted;
}

void RwLockCore::wake(std::deque<WaiterPtr>& waiters) {
  for (const WaiterPtr& w : waiters) w->granted_signal.try_send(boost::system::error_code{});
}

void RwLockCore::abandon(const WaiterPtr& waiter) {
  std::deque<WaiterPtr> to_wake;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (waiter->granted) {
      if (waiter->exclusive)
        writer_ = false;
      else
        --readers_;
    } else {
      std::erase(queue_, waiter);
    }
    // Either way the head of the queue may now be grantable.
    to_wake = grant_locked();
  }
  wake(to_wake);
}

}  // namespace kestrum
