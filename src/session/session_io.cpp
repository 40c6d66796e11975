#include "session/session_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.h"
#include "protocol/json_writer.h"

namespace kestrum::transport {

namespace asio = boost::asio;

SessionIo::SessionIo(asio::strand<asio::any_io_executor> strand, std::shared_ptr<WsConnection> connection)
    : strand_(std::move(strand)), connection_(std::move(connection)), wake_(strand_), write_bound_(strand_) {}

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

asio::awaitable<Status> SessionIo::write_text(const std::string& text, Clock::duration limit) {
  const std::uint64_t write = ++writes_;
  arm_write_bound(write, limit);
  Status written = co_await connection_->write_text(text);
  ++writes_;
  write_bound_.cancel();
  co_return written;
}

asio::awaitable<Status> SessionIo::write_message(const protocol::SplitText& message, Clock::duration limit) {
  if (message.splices.empty()) co_return co_await write_text(message.text, limit);
  const std::uint64_t write = ++writes_;
  arm_write_bound(write, limit);
  Status written = co_await write_parts(message);
  ++writes_;
  write_bound_.cancel();
  co_return written;
}

asio::awaitable<Status> SessionIo::write_parts(const protocol::SplitText& message) {
  // Bytes of data per part: a part's text is three times as large.
  constexpr std::size_t kPartBytes = 256 * 1024;
  const std::string_view text = message.text;
  std::string part;
  std::size_t at = 0;
  for (const protocol::SplitText::Splice& splice : message.splices) {
    const std::string_view bytes = *splice.bytes;
    part.append(text.substr(at, splice.offset - at));
    at = splice.offset;
    for (std::size_t i = 0; i < bytes.size(); i += kPartBytes) {
      protocol::json::append_hex_pairs(part, bytes.substr(i, kPartBytes), i != 0);
      Status written = co_await connection_->write_text_part(part, false);
      if (!written.ok()) co_return written;
      part.clear();
    }
  }
  part.append(text.substr(at));
  co_return co_await connection_->write_text_part(part, true);
}

void SessionIo::arm_write_bound(std::uint64_t write, Clock::duration limit) {
  write_bound_.expires_at(last_activity_ + limit);
  write_bound_.async_wait([weak = weak_from_this(), write, limit](boost::system::error_code) {
    auto self = weak.lock();
    if (!self || self->writes_ != write) return;
    if (Clock::now() < self->last_activity_ + limit) {
      self->arm_write_bound(write, limit);
      return;
    }
    self->write_stalled_ = true;
    self->connection_->close();
  });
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
