// One connection's bytes, over plain TCP or TLS, behind a single type. The
// HTTP and WebSocket protocol code is made of templates over the stream type:
// with one stream type it is compiled once, not once per transport, and the
// transports' own operations are compiled for one buffer list and one handler
// type. That halves the size of the network code in the executable; the price
// is one allocation and one indirect call per read or write.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace kestrum::http {

// Up to a fixed number of buffers taken from any buffer sequence. An
// operation may transfer less than it is offered, so a longer sequence is cut
// rather than refused.
template <class Buffer>
struct BufferList {
  static constexpr std::size_t kMax = 16;
  std::array<Buffer, kMax> items{};
  std::size_t count = 0;

  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }

  template <class Sequence>
  static BufferList of(const Sequence& sequence) {
    BufferList list;
    for (auto it = boost::asio::buffer_sequence_begin(sequence), last = boost::asio::buffer_sequence_end(sequence);
         it != last && list.count < kMax; ++it) {
      Buffer b(*it);
      if (b.size() != 0) list.items[list.count++] = b;
    }
    return list;
  }
};

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // Plain TCP over a connected socket.
  static ByteStream plain(boost::beast::tcp_stream tcp);
  // TLS over a connected socket; `context` must outlive the stream (the
  // stream keeps the pointer it is given). handshake() must succeed first.
  static ByteStream tls(boost::beast::tcp_stream tcp, std::shared_ptr<boost::asio::ssl::context> context);

  ByteStream(ByteStream&&) noexcept;
  ByteStream& operator=(ByteStream&&) noexcept;
  ~ByteStream();

  executor_type get_executor() noexcept;
  // The TCP layer: its expiry bounds every read and write under way.
  boost::beast::tcp_stream& tcp();
  // The TLS connection's native handle, or null for plain TCP.
  ssl_st* native_tls();
  // The client's TLS handshake; plain TCP completes at once.
  boost::asio::awaitable<boost::system::error_code> handshake();

  template <class MutableBufferSequence, class Handler>
  auto async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, BufferList<boost::asio::mutable_buffer> list) { read(list, IoHandler(std::move(h))); },
        handler, BufferList<boost::asio::mutable_buffer>::of(buffers));
  }

  template <class ConstBufferSequence, class Handler>
  auto async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, BufferList<boost::asio::const_buffer> list) { write(list, IoHandler(std::move(h))); },
        handler, BufferList<boost::asio::const_buffer>::of(buffers));
  }

  // The end of a WebSocket connection: TLS close_notify, then TCP shutdown.
  void teardown(boost::beast::role_type role, DoneHandler handler);
  // Closes the socket at once; pending operations fail.
  void close();

  struct Impl;

 private:
  explicit ByteStream(std::unique_ptr<Impl> impl);
  void read(const BufferList<boost::asio::mutable_buffer>& buffers, IoHandler handler);
  void write(const BufferList<boost::asio::const_buffer>& buffers, IoHandler handler);

  std::unique_ptr<Impl> impl_;
};

// The customisation points the WebSocket library looks up for its stream.
template <class Handler>
void async_teardown(boost::beast::role_type role, ByteStream& stream, Handler&& handler) {
  stream.teardown(role, ByteStream::DoneHandler(std::forward<Handler>(handler)));
}
void beast_close_socket(ByteStream& stream);

}  // namespace kestrum::http
