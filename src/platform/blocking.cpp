#include "platform/blocking.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/internal/blocking_thread.h"

namespace kestrum::platform {

namespace asio = boost::asio;

namespace {

constexpr int kBlockingThreads = 4;

struct BlockingPool {
  BlockingPool() : context(kBlockingThreads), work(context.get_executor()) {
    for (int i = 0; i < kBlockingThreads; ++i) {
      std::thread([this] {
        BlockingThreadScope scope;
        context.run();
      }).detach();
    }
  }
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

}  // namespace

namespace blocking_detail {

namespace {

// Per execution context: marks the handoffs of its waiters abandoned when the
// context shuts down, so that no work reaches a channel of it any more; and
// counts the jobs its tasks have out, so that a runtime can wait for them
// before its tasks' frames go.
class Handoffs final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Handoffs(asio::execution_context& context) : service(context) {}

  // Shared with the jobs, which may end after the context has gone.
  const std::shared_ptr<Loans> loans = std::make_shared<Loans>();

  void add(const std::shared_ptr<HandoffBase>& handoff) {
    std::lock_guard hold(mutex_);
    std::erase_if(pending_, [](const std::weak_ptr<HandoffBase>& h) { return h.expired(); });
    if (shut_down_) {
      std::lock_guard hold_handoff(handoff->mutex);
      handoff->abandoned = true;
      return;
    }
    pending_.push_back(handoff);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<HandoffBase>> pending;
    {
      std::lock_guard hold(mutex_);
      shut_down_ = true;
      pending.swap(pending_);
    }
    // Waits for a delivery under way to end.
    for (const std::weak_ptr<HandoffBase>& weak : pending) {
      if (std::shared_ptr<HandoffBase> handoff = weak.lock()) {
        std::lock_guard hold(handoff->mutex);
        handoff->abandoned = true;
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<HandoffBase>> pending_;
  bool shut_down_ = false;
};

}  // namespace

void track(const asio::any_io_executor& executor, const std::shared_ptr<HandoffBase>& handoff) {
  asio::use_service<Handoffs>(asio::query(executor, asio::execution::context)).add(handoff);
}

std::shared_ptr<Loans> loans_of(const asio::any_io_executor& executor) {
  return asio::use_service<Handoffs>(asio::query(executor, asio::execution::context)).loans;
}

}  // namespace blocking_detail

std::size_t settle_lent_work(asio::execution_context& context, std::chrono::milliseconds limit) {
  const std::shared_ptr<blocking_detail::Loans> loans = asio::use_service<blocking_detail::Handoffs>(context).loans;
  std::unique_lock hold(loans->mutex);
  loans->frozen = true;
  loans->returned.wait_for(hold, limit, [&] { return loans->out == 0; });
  return loans->out;
}

asio::any_io_executor blocking_executor() {
  // Never destroyed: work that blocks may still be running when the process
  // ends, and nothing may be torn down under it.
  static BlockingPool* const pool = new BlockingPool;
  return pool->context.get_executor();
}

struct BlockingLane::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<blocking_detail::Job> jobs;
  std::size_t max_threads = 1;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closed = false;
};

namespace {

void lane_thread(std::shared_ptr<BlockingLane::State> state) {
  BlockingThreadScope scope;
  std::unique_lock hold(state->mutex);
  for (;;) {
    while (state->jobs.empty() && !state->closed) {
      ++state->idle;
      state->wake.wait(hold);
      --state->idle;
    }
    if (state->jobs.empty()) break;
    std::optional<blocking_detail::Job> job(std::move(state->jobs.front()));
    state->jobs.pop_front();
    hold.unlock();
    (*job)();
    job.reset();
    hold.lock();
  }
  --state->threads;
}

}  // namespace

BlockingLane::BlockingLane(std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<std::size_t>(max_threads, 1);
}

BlockingLane::~BlockingLane() {
  std::lock_guard hold(state_->mutex);
  state_->closed = true;
  state_->wake.notify_all();
}

void BlockingLane::post(blocking_detail::Job job) {
  std::unique_lock hold(state_->mutex);
  state_->jobs.push_back(std::move(job));
  if (state_->idle > 0) state_->wake.notify_one();
  if (state_->jobs.size() <= state_->idle || state_->threads >= state_->max_threads) return;
  try {
    std::thread(lane_thread, state_).detach();
    ++state_->threads;
  } catch (const std::system_error&) {
    // No thread to be had: a lane without any thread hands its work to the
    // shared pool rather than leave it waiting for ever.
    if (state_->threads > 0) return;
    blocking_detail::Job orphan(std::move(state_->jobs.back()));
    state_->jobs.pop_back();
    hold.unlock();
    asio::post(blocking_executor(), std::move(orphan));
  }
}

}  // namespace kestrum::platform
