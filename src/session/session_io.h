// The session's side of its connection, on the session's strand: the item
// that the one outstanding read delivered, the control frames seen, the time
// of the last sign of life, the timer the session waits on, which any of
// them (and the outbound queue) cuts short, and the bound on its writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "platform/error.h"
#include "protocol/agent_message.h"
#include "session/connection.h"

namespace kestrum::transport {

class SessionIo : public std::enable_shared_from_this<SessionIo> {
 public:
  using Clock = std::chrono::steady_clock;

  SessionIo(boost::asio::strand<boost::asio::any_io_executor> strand, std::shared_ptr<WsConnection> connection);
  // Call once, after construction through make_shared.
  void attach();

  // Starts a read unless one is under way or its item waits to be taken.
  void start_read();
  // The item of the last read, once it has come.
  std::optional<IncomingItem> take_incoming();
  bool has_incoming() const { return incoming_.has_value(); }

  std::size_t control_frames() const { return control_frames_; }
  Clock::time_point last_activity() const { return last_activity_; }
  void touch() { last_activity_ = Clock::now(); }

  // Waits until the deadline or until something happens (an item, a control
  // frame, a wake-up), whichever is first.
  boost::asio::awaitable<void> wait_until(Clock::time_point deadline);
  // Thread-safe: cuts the session's current wait short.
  void wake_from_anywhere();

  // Writes one text frame and waits until it is flushed. A server that stops
  // reading would hold the write, and with it the session, for ever: once
  // `limit` has passed since the last sign of life (a read finishing meanwhile
  // moves it on), the connection is closed and the write fails with
  // write_stalled() set.
  boost::asio::awaitable<Status> write_text(const std::string& text, Clock::duration limit);
  // The same for a message whose binary data is left out of its text: the
  // data's text is made a part at a time as it goes out, under one bound.
  boost::asio::awaitable<Status> write_message(const protocol::SplitText& message, Clock::duration limit);
  bool write_stalled() const { return write_stalled_; }

  WsConnection& connection() { return *connection_; }
  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }
  void close();

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<WsConnection> connection_;
  void arm_write_bound(std::uint64_t write, Clock::duration limit);
  boost::asio::awaitable<Status> write_parts(const protocol::SplitText& message);

  boost::asio::steady_timer wake_;
  boost::asio::steady_timer write_bound_;
  std::uint64_t writes_ = 0;  // the write under way, when odd
  bool write_stalled_ = false;
  std::optional<IncomingItem> incoming_;
  bool read_pending_ = false;
  std::size_t control_frames_ = 0;
  Clock::time_point last_activity_ = Clock::now();
};

}  // namespace kestrum::transport
