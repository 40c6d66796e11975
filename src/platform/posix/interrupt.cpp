/*
 * Suspends the calling coroutine until SIGINT or SIGTERM arrives. A failed or cancelled wait also
 * returns, since as_tuple keeps the error from throwing and it is discarded.
 */
#include "platform/interrupt.h"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum::platform {

boost::asio::awaitable<void> wait_for_interrupt() {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM);
  co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace kestrum::platform
