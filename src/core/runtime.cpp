#include "core/runtime.h"

namespace kestrum {

Runtime::Runtime(unsigned threads)
    : context_(static_cast<int>(threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads)),
      work_(boost::asio::make_work_guard(context_)) {
  const unsigned n = threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads;
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (std::thread& t : threads_) t.join();
  // Destroying the context destroys the frames of the tasks still pending:
  // they are cancelled without running further.
}

}  // namespace kestrum
