#include "session/session_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.h"

namespace kestrum::transport {

namespace asio = boost::asio;

SessionIo::SessionIo(asio::strand<asio::any_io_executor> strand, std::shared_ptr<WsConnection> connection)
    : strand_(std::move(strand)), connection_(std::move(connection)), wake_(strand_) {}

void SessionIo::attach() {
  connection_->on_control([weak = weak_from_this()](ControlFrame frame) {
    auto self = weak.lock();
    if (!self) return;
    self->touch();
    ++self->control_frames_;
    if (frame == ControlFrame::Pong) logging::debug("kestrum_agent::transport::websocket", "Received pong");
    self->wake_.cancel();
  });
}

void SessionIo::start_read() {
  if (read_pending_ || incoming_) return;
  read_pending_ = true;
  connection_->async_read([self = shared_from_this()](IncomingItem item) {
    self->read_pending_ = false;
    self->touch();
    self->incoming_ = std::move(item);
    self->wake_.cancel();
  });
}

std::optional<IncomingItem> SessionIo::take_incoming() {
  std::optional<IncomingItem> item = std::move(incoming_);
  incoming_.reset();
  return item;
}

asio::awaitable<void> SessionIo::wait_until(Clock::time_point deadline) {
  wake_.expires_at(deadline);
  co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void SessionIo::wake_from_anywhere() {
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->wake_.cancel();
  });
}

void SessionIo::close() {
  connection_->close();
  wake_.cancel();
}

}  // namespace kestrum::transport
