// The waiting side of the blocking pool: the work posts its one result into a
// channel on the awaiting task's executor, so the waiter resumes there; where
// the waiting may end early, a result that nobody waits for any more is
// dropped with the channel.
//
// The work reaches the channel only through a Handoff, never owning it: the
// waiter's execution context may be destroyed while the work still runs (a
// runtime torn down with its tasks), and its pending waits and channels go
// with it. A service of that context marks each handoff abandoned before its
// channels are torn down, and a frame that ends, whatever the way, takes its
// channel out of the handoff first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace kestrum::platform {

namespace blocking_detail {

// The work's value, or nothing for void work and for a time-out.
template <typename T>
using Slot = std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>;

template <typename T>
using Channel = boost::asio::experimental::concurrent_channel<void(std::exception_ptr, Slot<T>)>;

struct HandoffBase {
  std::mutex mutex;
  bool abandoned = false;  // the waiter's context is going away
};

template <typename T>
struct Handoff : HandoffBase {
  Channel<T>* channel = nullptr;  // while the waiter's frame holds it
};

// Registers the handoff with the service of the channel's context. Called
// after the channel was made, so that the service is shut down before the
// context's channels are.
void track(const boost::asio::any_io_executor& executor, const std::shared_ptr<HandoffBase>& handoff);

// The jobs out on loan from one execution context's tasks: work that may
// borrow the frame of the task waiting for it.
struct Loans {
  std::mutex mutex;
  std::condition_variable returned;
  std::size_t out = 0;
  bool frozen = false;  // the context's tasks will never resume
};

// One job's loan, from its posting until the job is destroyed, run or not.
class Loan {
 public:
  explicit Loan(std::shared_ptr<Loans> loans) : loans_(std::move(loans)) {
    std::lock_guard hold(loans_->mutex);
    ++loans_->out;
  }
  Loan(Loan&& other) noexcept = default;
  Loan& operator=(Loan&&) = delete;
  ~Loan() {
    if (!loans_) return;
    std::lock_guard hold(loans_->mutex);
    if (--loans_->out == 0) loans_->returned.notify_all();
  }
  // False once the lender's tasks are stopped for good: nobody will take the
  // result, and a job not yet started must not begin to write into a frame
  // that is about to go.
  bool wanted() const {
    std::lock_guard hold(loans_->mutex);
    return !loans_->frozen;
  }

 private:
  std::shared_ptr<Loans> loans_;
};

std::shared_ptr<Loans> loans_of(const boost::asio::any_io_executor& executor);

// The waiter's side: owns the channel; ending, it takes the channel out of
// the handoff before the channel goes.
template <typename T>
class Waiting {
 public:
  Waiting(const boost::asio::any_io_executor& executor, std::size_t room)
      : channel_(std::make_shared<Channel<T>>(executor, room)), handoff_(std::make_shared<Handoff<T>>()) {
    handoff_->channel = channel_.get();
    track(executor, handoff_);
  }
  ~Waiting() {
    std::lock_guard hold(handoff_->mutex);
    handoff_->channel = nullptr;
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  const std::shared_ptr<Channel<T>>& channel() const { return channel_; }
  const std::shared_ptr<Handoff<T>>& handoff() const { return handoff_; }

 private:
  std::shared_ptr<Channel<T>> channel_;
  std::shared_ptr<Handoff<T>> handoff_;
};

template <typename T, typename... Args>
void deliver(Handoff<T>& handoff, Args&&... args) {
  std::lock_guard hold(handoff.mutex);
  if (!handoff.abandoned && handoff.channel != nullptr) handoff.channel->try_send(std::forward<Args>(args)...);
}

// Work for a lane: callable once, movable only.
class Job {
 public:
  template <typename F>
  explicit Job(F f) : body_(std::make_unique<Body<F>>(std::move(f))) {}
  void operator()() { body_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Body final : Base {
    explicit Body(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> body_;
};

// The work as a job that hands its outcome to the waiter.
template <typename F>
auto job_for(std::shared_ptr<Handoff<std::invoke_result_t<F>>> handoff, F work) {
  return [handoff = std::move(handoff), w = std::move(work)]() mutable {
    using T = std::invoke_result_t<F>;
    try {
      if constexpr (std::is_void_v<T>) {
        w();
        deliver(*handoff, std::exception_ptr(), Slot<T>(true));
      } else {
        deliver(*handoff, std::exception_ptr(), Slot<T>(w()));
      }
    } catch (...) {
      deliver(*handoff, std::current_exception(), Slot<T>());
    }
  };
}

template <typename F>
void post_work(std::shared_ptr<Handoff<std::invoke_result_t<F>>> handoff, F work) {
  boost::asio::post(blocking_executor(), job_for(std::move(handoff), std::move(work)));
}

// Hands the job made of `work` to `post` and waits for its outcome.
template <typename F, typename Post>
boost::asio::awaitable<std::invoke_result_t<F>> await_work(F work, Post post) {
  using T = std::invoke_result_t<F>;
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  Waiting<T> waiting(executor, 1);
  Loan loan(loans_of(executor));
  post([loan = std::move(loan), job = job_for(waiting.handoff(), std::move(work))]() mutable {
    if (loan.wanted()) job();
  });
  // Not cancellable: the work may hold references into this frame.
  auto value = co_await waiting.channel()->async_receive(
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace blocking_detail

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
  return blocking_detail::await_work(std::move(work),
                                     [](auto job) { boost::asio::post(blocking_executor(), std::move(job)); });
}

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingLane& lane, F work) {
  return blocking_detail::await_work(std::move(work),
                                     [&lane](auto job) { lane.post(blocking_detail::Job(std::move(job))); });
}

template <typename F>
auto run_blocking_for(std::chrono::milliseconds limit, F work) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  const auto executor = co_await boost::asio::this_coro::executor;
  // Room for both the work's result and the time-out; the later one is dropped.
  blocking_detail::Waiting<T> waiting(executor, 2);
  boost::asio::steady_timer timer(executor, limit);
  timer.async_wait([channel = waiting.channel()](boost::system::error_code ec) {
    if (!ec) channel->try_send(std::exception_ptr(), blocking_detail::Slot<T>());
  });
  blocking_detail::post_work(waiting.handoff(), std::move(work));
  auto value = co_await waiting.channel()->async_receive(boost::asio::use_awaitable);
  timer.cancel();
  if (!value) co_return Error(fmt::format("timed out after {} s", limit.count() / 1000));
  co_return std::move(*value);
}

}  // namespace kestrum::platform
