#include "platform/blocking.h"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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

asio::any_io_executor blocking_executor() {
  // Never destroyed: work that blocks may still be running when the process
  // ends, and nothing may be torn down under it.
  static BlockingPool* const pool = new BlockingPool;
  return pool->context.get_executor();
}

}  // namespace kestrum::platform
