#include "http/byte_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace kestrum::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

struct ByteStream::Impl {
  virtual ~Impl() = default;
  virtual beast::tcp_stream& tcp() = 0;
  virtual ssl_st* native_tls() = 0;
  virtual asio::awaitable<error_code> handshake() = 0;
  virtual void read(const BufferList<asio::mutable_buffer>& buffers, IoHandler handler) = 0;
  virtual void write(const BufferList<asio::const_buffer>& buffers, IoHandler handler) = 0;
  virtual void teardown(beast::role_type role, DoneHandler handler) = 0;
};

namespace {

// The erased handler's own executor cannot be asked for non-blocking
// execution, which the transports need when they complete an operation
// without waiting: the transports complete on the stream's executor, and the
// HTTP or WebSocket operation above hands the result on to its caller's
// executor itself.
template <class Handler>
auto on_stream(beast::tcp_stream& tcp, Handler handler) {
  return asio::bind_executor(tcp.get_executor(), std::move(handler));
}

class PlainImpl final : public ByteStream::Impl {
 public:
  explicit PlainImpl(beast::tcp_stream tcp) : tcp_(std::move(tcp)) {}

  beast::tcp_stream& tcp() override { return tcp_; }
  ssl_st* native_tls() override { return nullptr; }
  asio::awaitable<error_code> handshake() override { co_return error_code{}; }
  void read(const BufferList<asio::mutable_buffer>& buffers, ByteStream::IoHandler handler) override {
    tcp_.async_read_some(buffers, on_stream(tcp_, std::move(handler)));
  }
  void write(const BufferList<asio::const_buffer>& buffers, ByteStream::IoHandler handler) override {
    tcp_.async_write_some(buffers, on_stream(tcp_, std::move(handler)));
  }
  void teardown(beast::role_type role, ByteStream::DoneHandler handler) override {
    beast::websocket::async_teardown(role, tcp_.socket(), on_stream(tcp_, std::move(handler)));
  }

 private:
  beast::tcp_stream tcp_;
};

class TlsImpl final : public ByteStream::Impl {
 public:
  TlsImpl(beast::tcp_stream tcp, std::shared_ptr<asio::ssl::context> context)
      : context_(std::move(context)), tls_(std::move(tcp), *context_) {}

  beast::tcp_stream& tcp() override { return tls_.next_layer(); }
  ssl_st* native_tls() override { return tls_.native_handle(); }
  asio::awaitable<error_code> handshake() override {
    auto [ec] = co_await tls_.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  void read(const BufferList<asio::mutable_buffer>& buffers, ByteStream::IoHandler handler) override {
    tls_.async_read_some(buffers, on_stream(tls_.next_layer(), std::move(handler)));
  }
  void write(const BufferList<asio::const_buffer>& buffers, ByteStream::IoHandler handler) override {
    tls_.async_write_some(buffers, on_stream(tls_.next_layer(), std::move(handler)));
  }
  void teardown(beast::role_type role, ByteStream::DoneHandler handler) override {
    async_teardown(role, tls_, on_stream(tls_.next_layer(), std::move(handler)));
  }

 private:
  std::shared_ptr<asio::ssl::context> context_;  // outlives the stream that uses it
  // The library's TLS stream gathers small buffers into one record.
  beast::ssl_stream<beast::tcp_stream> tls_;
};

}  // namespace

ByteStream ByteStream::plain(beast::tcp_stream tcp) { return ByteStream(std::make_unique<PlainImpl>(std::move(tcp))); }

ByteStream ByteStream::tls(beast::tcp_stream tcp, std::shared_ptr<asio::ssl::context> context) {
  return ByteStream(std::make_unique<TlsImpl>(std::move(tcp), std::move(context)));
}

ByteStream::ByteStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ByteStream::ByteStream(ByteStream&&) noexcept = default;
ByteStream& ByteStream::operator=(ByteStream&&) noexcept = default;
ByteStream::~ByteStream() = default;

ByteStream::executor_type ByteStream::get_executor() noexcept { return impl_->tcp().get_executor(); }
beast::tcp_stream& ByteStream::tcp() { return impl_->tcp(); }
ssl_st* ByteStream::native_tls() { return impl_->native_tls(); }
asio::awaitable<error_code> ByteStream::handshake() { return impl_->handshake(); }

void ByteStream::read(const BufferList<asio::mutable_buffer>& buffers, IoHandler handler) {
  impl_->read(buffers, std::move(handler));
}
void ByteStream::write(const BufferList<asio::const_buffer>& buffers, IoHandler handler) {
  impl_->write(buffers, std::move(handler));
}
void ByteStream::teardown(beast::role_type role, DoneHandler handler) { impl_->teardown(role, std::move(handler)); }

void ByteStream::close() {
  error_code ec;
  beast::tcp_stream& tcp = impl_->tcp();
  // Operations under way are cancelled before the socket goes: under Wine,
  // closing a socket whose peer has stopped reading leaves its pending send
  // waiting for good, and the connection's owner with it.
  tcp.socket().cancel(ec);
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  tcp.close();
}

void beast_close_socket(ByteStream& stream) { stream.close(); }

}  // namespace kestrum::http
