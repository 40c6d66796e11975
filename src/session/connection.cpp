/*
 * Implements the WebSocket connection over Boost.Beast. connect resolves the host and opens TCP,
 * and for TLS it also takes the shared context, prepares the connection for the host and runs the
 * TLS handshake. Both paths then call configure and the opening handshake, and hand back a
 * BeastConnection. That object owns the stream and the single string each read fills. Its control
 * callback records the server's close frame, which async_read uses to tell an ended stream from a
 * failed one.
 */
#include "session/connection.h"

#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http/byte_stream.h"

namespace kestrum::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Completions come back as tuples carrying the error code instead of throwing, so each step can
// turn a failure into an Error with the library's message.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string error_text(const boost::system::error_code& ec) { return ec.message(); }

class BeastConnection final : public WsConnection, public std::enable_shared_from_this<BeastConnection> {
 public:
  explicit BeastConnection(http::ByteStream stream) : ws_(std::move(stream)) {}

  websocket::stream<http::ByteStream>& ws() { return ws_; }

  // Called on both paths before the opening handshake, so the timeouts, the header decorator and
  // the read limit are in force for it.
  void configure(std::chrono::milliseconds close_timeout) {
    websocket::stream_base::timeout timeouts{};
    // The opening handshake is bounded by the caller's own waits; the
    // closing one (after the server's close frame) must not hang forever.
    timeouts.handshake_timeout = close_timeout;
    // With no idle timeout and no pings of its own, the stream never ends the session for silence;
    // only the handshake bound applies.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // The agent adds no header of its own, not even the library's name.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(bhttp::field::user_agent); }));
    // Without fragmenting, write_text sends its whole text as one frame, and write_text_part's
    // frames follow exactly the parts it is given.
    ws_.auto_fragment(false);
    // A message above this limit fails the read, and async_read reports it as an Error item.
    ws_.read_message_max(kMaxIncomingMessage);
    // The close flag is set before the handler check, so it is recorded even when no control
    // handler was installed.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_received_ = true;
      if (!control_) return;
      if (kind == websocket::frame_type::ping) control_(ControlFrame::Ping);
      if (kind == websocket::frame_type::pong) control_(ControlFrame::Pong);
    });
  }

  // The opcode is set before each write so that every frame goes out as text; the byte count is
  // not used.
  asio::awaitable<Status> write_text(const std::string& text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    if (ec) co_return Error(error_text(ec));
    co_return ok_status();
  }

  asio::awaitable<Status> write_text_part(std::string_view part, bool last) override {
    ws_.text(true);
    // The first argument is the FIN flag: frames with last false continue the message, and the one
    // with last true ends it.
    auto [ec, n] = co_await ws_.async_write_some(last, asio::buffer(part.data(), part.size()), kTuple);
    if (ec) co_return Error(error_text(ec));
    co_return ok_status();
  }

  void async_read(std::function<void(IncomingItem)> done) override {
    // The message is read straight into the string that the item hands on,
    // so a large one is held once, and given back with the item.
    buffer_.emplace(message_, kMaxIncomingMessage);
    // Capturing shared_from_this keeps the connection alive until the completion runs, even if the
    // caller drops its pointer.
    ws_.async_read(*buffer_, [self = this->shared_from_this(), done = std::move(done)](
                                 boost::system::error_code ec, std::size_t) {
      IncomingItem item;
      // The buffer holds a reference to message_, so it is dropped before message_ is moved out.
      self->buffer_.reset();
      if (!ec) {
        item.kind = self->ws_.got_text() ? IncomingItem::Kind::Text : IncomingItem::Kind::Binary;
        item.data = std::move(self->message_);
        // Puts the moved-from string back into a known empty state for the next read's buffer.
        self->message_ = std::string();
      } else if (ec == websocket::error::closed) {
        item.kind = IncomingItem::Kind::Close;
        const websocket::close_reason& reason = self->ws_.reason();
        // A close frame without a status code leaves item.close empty rather than holding code 0.
        if (reason.code != websocket::close_code::none)
          item.close = CloseFrame{reason.code, std::string(reason.reason.data(), reason.reason.size())};
      } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                 (ec == asio::error::operation_aborted && self->close_received_)) {
        // (A read after the close frame was delivered finds the stream over.)
        item.kind = IncomingItem::Kind::End;
      } else {
        // Everything else, including a message over kMaxIncomingMessage, becomes an Error carrying
        // the library's text.
        item.kind = IncomingItem::Kind::Error;
        item.error = error_text(ec);
      }
      done(std::move(item));
    });
  }

  void on_control(std::function<void(ControlFrame)> handler) override { control_ = std::move(handler); }
  bool close_received() const override { return close_received_; }

  // Shuts the underlying byte stream directly, so no close frame is sent and pending reads and
  // writes complete with errors.
  void close() override { ws_.next_layer().close(); }

 private:
  websocket::stream<http::ByteStream> ws_;
  std::string message_;
  // Optional because the dynamic buffer is bound to message_ and is rebuilt for every read.
  std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> buffer_;
  std::function<void(ControlFrame)> control_;
  bool close_received_ = false;
};

// On success status gets the numeric code and its standard phrase, for example 101 becomes "101
// Switching Protocols", and the connection is returned through its interface type.
asio::awaitable<Result<std::shared_ptr<WsConnection>>> handshake(std::shared_ptr<BeastConnection> conn,
                                                                 const WsEndpoint& ep, std::string& status) {
  websocket::response_type response;
  auto [ec] = co_await conn->ws().async_handshake(response, ep.host_header, ep.target, kTuple);
  if (ec) co_return Error(error_text(ec));
  status = fmt::format("{} {}", response.result_int(), std::string(bhttp::obsolete_reason(response.result())));
  co_return std::shared_ptr<WsConnection>(std::move(conn));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WsConnection>>> WsConnection::connect(asio::any_io_executor strand,
                                                                           const WsEndpoint& ep,
                                                                           const ConnectOptions& options,
                                                                           std::string& status) {
  tcp::resolver resolver(strand);
  // The port goes to the resolver as its service string.
  auto [rec, endpoints] = co_await resolver.async_resolve(ep.host, std::to_string(ep.port), kTuple);
  if (rec) co_return Error(error_text(rec));

  beast::tcp_stream tcp_stream(strand);
  if (!ep.tls) {
    auto [cec, connected] = co_await tcp_stream.async_connect(endpoints, kTuple);
    if (cec) co_return Error(error_text(cec));
    auto conn = std::make_shared<BeastConnection>(http::ByteStream::plain(std::move(tcp_stream)));
    conn->configure(options.close_timeout);
    co_return co_await handshake(conn, ep, status);
  }

  // The TLS context is shared between connections with the same options; acquire can fail, and
  // that ends connect with its error.
  const std::shared_ptr<platform::TlsClientContext> tls = platform::TlsClientContext::shared(options.tls);
  Result<std::shared_ptr<asio::ssl::context>> acquired = co_await tls->acquire();
  if (!acquired.ok()) co_return std::move(acquired).error();
  http::ByteStream stream = http::ByteStream::tls(std::move(tcp_stream), std::move(acquired).value());
  // The native handle is used to prepare the connection for this host, and it is passed back to
  // the shared context if the handshake fails.
  ssl_st* native = stream.native_tls();
  if (Status prepared = platform::prepare_tls_connection(native, ep.host); !prepared.ok())
    co_return std::move(prepared).error();
  // The TCP connect happens only after the TLS preparation succeeds, and before the TLS handshake.
  auto [cec, connected] = co_await stream.tcp().async_connect(endpoints, kTuple);
  if (cec) co_return Error(error_text(cec));
  const boost::system::error_code hec = co_await stream.handshake();
  if (hec) {
    tls->handshake_failed(native);
    co_return Error(error_text(hec));
  }
  auto conn = std::make_shared<BeastConnection>(std::move(stream));
  conn->configure(options.close_timeout);
  co_return co_await handshake(conn, ep, status);
}

}  // namespace kestrum::transport
