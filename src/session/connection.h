// One WebSocket client connection (RFC 6455) over TCP or TLS. Everything of
// the session's socket goes through here, so that the WebSocket library stays
// in one file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/tls.h"
#include "session/ws_url.h"

namespace kestrum::transport {

// The largest message the agent takes from the server; a larger one ends the
// session with a read error. The server's largest messages are scripts,
// command texts and configuration updates, far below this; the bound keeps a
// faulty or hostile server from making the agent hold a message of any size.
inline constexpr std::size_t kMaxIncomingMessage = 16 * 1024 * 1024;

struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// One item of the incoming stream.
struct IncomingItem {
  enum class Kind { Text, Binary, Close, Error, End };
  Kind kind = Kind::End;
  std::string data;                 // Text, Binary: the message
  std::optional<CloseFrame> close;  // Close: the frame's code and reason, when it had any
  std::string error;                // Error: the library's text
};

enum class ControlFrame { Ping, Pong };

struct ConnectOptions {
  platform::TlsClientOptions tls;
  // Bounds the closing handshake after the server's close frame.
  std::chrono::milliseconds close_timeout = std::chrono::seconds(30);
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Connects and completes the opening handshake. The executor must be a
  // strand: every completion of the connection runs on it. `status` receives
  // the handshake response's status and standard reason ("101 Switching
  // Protocols"). The request carries only the handshake's own headers.
  static boost::asio::awaitable<Result<std::shared_ptr<WsConnection>>> connect(
      boost::asio::any_io_executor strand, const WsEndpoint& endpoint, const ConnectOptions& options,
      std::string& status);

  // Writes one text frame and waits until it is flushed. One write at a time.
  virtual boost::asio::awaitable<Status> write_text(const std::string& text) = 0;
  // Writes one frame of a text message sent in parts and waits until it is
  // flushed; the part marked last ends the message. Nothing else may be
  // written until it has ended.
  virtual boost::asio::awaitable<Status> write_text_part(std::string_view part, bool last) = 0;
  // Reads the next item; `done` runs on the strand. One read at a time; a
  // ping is answered with a pong carrying the same payload while reading.
  virtual void async_read(std::function<void(IncomingItem)> done) = 0;
  // Called on the strand for each ping and pong that a read goes through.
  virtual void on_control(std::function<void(ControlFrame)> handler) = 0;
  // The server's close frame has arrived (the read under way then ends with
  // it); writes from then on fail.
  virtual bool close_received() const = 0;
  // Closes the socket without a close frame; pending operations fail.
  virtual void close() = 0;
};

}  // namespace kestrum::transport
