#include "core/runtime.h"

#include <algorithm>

#include "core/logging.h"
#include "platform/blocking.h"

namespace kestrum {

namespace {
unsigned thread_count(unsigned threads) {
  return threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads;
}
}  // namespace

Runtime::Runtime(unsigned threads)
    : context_(std::make_unique<boost::asio::io_context>(static_cast<int>(thread_count(threads)))),
      work_(boost::asio::make_work_guard(*context_)) {
  const unsigned n = thread_count(threads);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { context_->run(); });
}

void Runtime::stop_threads() {
  work_.reset();
  context_->stop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

std::size_t Runtime::stop(std::chrono::milliseconds limit) {
  stop_threads();
  stopped_ = true;
  jobs_left_ = platform::settle_lent_work(*context_, limit);
  return jobs_left_;
}

Runtime::~Runtime() {
  stop_threads();
  // Without a stop before, jobs not yet begun are dropped at least, and
  // those under way are not waited for.
  if (!stopped_) (void)platform::settle_lent_work(*context_, std::chrono::milliseconds(0));
  // A job that would not end still writes into a frame of the context.
  if (jobs_left_ > 0) {
    (void)context_.release();
    return;
  }
  // Destroying the context destroys the frames of the tasks still pending:
  // they are cancelled without running further.
}

void stop_tasks(Runtime& runtime, std::string_view target, std::chrono::milliseconds limit) {
  const std::size_t left = runtime.stop(limit);
  if (left == 0) return;
  logging::warn(target, "{} blocking job(s) still running {} ms after the stop; stopping without them", left,
                limit.count());
  // The process may end as soon as the stopped report is out.
  logging::flush();
}

}  // namespace kestrum
