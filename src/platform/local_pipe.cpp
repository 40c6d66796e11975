/*
 * Loops over accepts for ever: a stream goes straight to the client handler, and a failure goes to
 * the failure handler, then a pause before the next try. The server overload wraps its accept and
 * reuses the loop.
 */
#include "platform/local_pipe.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum::platform {

namespace asio = boost::asio;

asio::awaitable<void> serve_local_pipe(AcceptClient accept, std::chrono::milliseconds retry_pause,
                                       ClientHandler on_client, AcceptFailureHandler on_failure) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    // A new strand for each client, so that stream's reads and writes are serialised apart from
    // other clients.
    Result<LocalStream> stream = co_await accept(asio::make_strand(executor));
    if (stream) {
      on_client(std::move(*stream));
      continue;
    }
    on_failure(stream.error());
    asio::steady_timer pause(executor, retry_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> serve_local_pipe(LocalPipeServer& server, std::chrono::milliseconds retry_pause,
                                       ClientHandler on_client, AcceptFailureHandler on_failure) {
  // Holds the server by reference, so the server must outlive the loop.
  AcceptClient accept = [&server](asio::any_io_executor stream_executor) {
    return server.accept(std::move(stream_executor));
  };
  co_await serve_local_pipe(std::move(accept), retry_pause, std::move(on_client), std::move(on_failure));
}

}  // namespace kestrum::platform
