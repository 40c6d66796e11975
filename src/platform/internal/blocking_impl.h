// The waiting side of the blocking pool: the work posts its one result into a
// channel on the awaiting task's executor, so the waiter resumes there; where
// the waiting may end early, a result that nobody waits for any more is
// dropped with the channel.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

template <typename F>
void post_work(const std::shared_ptr<Channel<std::invoke_result_t<F>>>& channel, F work) {
  boost::asio::post(blocking_executor(), [channel, w = std::move(work)]() mutable {
    using T = std::invoke_result_t<F>;
    try {
      if constexpr (std::is_void_v<T>) {
        w();
        channel->try_send(std::exception_ptr(), Slot<T>(true));
      } else {
        channel->try_send(std::exception_ptr(), Slot<T>(w()));
      }
    } catch (...) {
      channel->try_send(std::current_exception(), Slot<T>());
    }
  });
}

}  // namespace blocking_detail

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
  using T = std::invoke_result_t<F>;
  auto channel = std::make_shared<blocking_detail::Channel<T>>(co_await boost::asio::this_coro::executor, 1);
  blocking_detail::post_work(channel, std::move(work));
  // Not cancellable: the work may hold references into this frame.
  auto value = co_await channel->async_receive(
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

template <typename F>
auto run_blocking_for(std::chrono::milliseconds limit, F work) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  const auto executor = co_await boost::asio::this_coro::executor;
  // Room for both the work's result and the time-out; the later one is dropped.
  auto channel = std::make_shared<blocking_detail::Channel<T>>(executor, 2);
  boost::asio::steady_timer timer(executor, limit);
  timer.async_wait([channel](boost::system::error_code ec) {
    if (!ec) channel->try_send(std::exception_ptr(), blocking_detail::Slot<T>());
  });
  blocking_detail::post_work(channel, std::move(work));
  auto value = co_await channel->async_receive(boost::asio::use_awaitable);
  timer.cancel();
  if (!value) co_return Error(fmt::format("timed out after {} s", limit.count() / 1000));
  co_return std::move(*value);
}

}  // namespace kestrum::platform
