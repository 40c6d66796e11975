// An asynchronous read/write lock for coroutines on the runtime: many readers
// or one writer, waiters served strictly in arrival order (a waiting writer
// holds back readers that arrive after it). A waiting task suspends without
// blocking its thread. Holding a guard across a wait on I/O is a fault of the
// caller: the lock is meant for copying or replacing a value. A wait that is
// cancelled ends with boost::system::system_error and takes no lock.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kestrum {

class RwLockCore {
 public:
  RwLockCore() = default;
  RwLockCore(const RwLockCore&) = delete;
  RwLockCore& operator=(const RwLockCore&) = delete;
  ~RwLockCore();

  boost::asio::awaitable<void> lock_shared();
  boost::asio::awaitable<void> lock();
  void unlock_shared();
  void unlock();

 private:
  struct Waiter;
  using WaiterPtr = std::shared_ptr<Waiter>;

  boost::asio::awaitable<void> acquire(bool exclusive);
  // Grants the lock to waiters at the head of the queue while they fit;
  // returns those to wake once mutex_ is released.
  std::deque<WaiterPtr> grant_locked();
  static void wake(std::deque<WaiterPtr>& waiters);
  // A waiter cancelled or dropped while queued: leave the queue, or hand
  // back the lock it was granted meanwhile.
  void abandon(const WaiterPtr& waiter);

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<WaiterPtr> queue_;
};

// A value under an RwLockCore.
template <typename T>
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (lock_ != nullptr) lock_->core_.unlock_shared();
    }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (lock_ != nullptr) lock_->core_.unlock();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  AsyncRwLock() = default;
  explicit AsyncRwLock(T value) : value_(std::move(value)) {}

  boost::asio::awaitable<ReadGuard> read() {
    co_await core_.lock_shared();
    co_return ReadGuard(this);
  }
  boost::asio::awaitable<WriteGuard> write() {
    co_await core_.lock();
    co_return WriteGuard(this);
  }

 private:
  RwLockCore core_;
  T value_{};
};

}  // namespace kestrum
