/*
 * A loopback HTTP and WebSocket server for tests, run by one io_context on its own thread. The
 * accept loop starts a coroutine for each TCP connection, with a TLS handshake first when TLS is
 * set. serve answers HTTP requests through the registered handlers until an upgrade request turns
 * the connection into a WebSocket. Each WebSocket then has a reader that records every frame and
 * answers auth and heartbeat messages, and a write loop that drains a per-connection queue. State
 * read by test threads sits under the owner's mutex_ and is announced on changed_; live and the
 * queues belong to the server thread, so sends from tests are posted there.
 */
#include "fake_server.h"

#include <cstdio>
#include <deque>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

namespace kestrum::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations yield their error code in a tuple instead of throwing, so every await below
// checks ec itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One frame waiting for the write loop. Drop sends nothing: it closes the socket.
struct OutFrame {
  enum Kind { Text, Binary, Ping, Close, Drop } kind;
  std::string data;
  // Only Close frames read the code.
  std::uint16_t code = 1000;
};

// What the server thread keeps of one WebSocket connection.
struct Connection {
  explicit Connection(int id_, const asio::any_io_executor& ex) : id(id_), wake(ex), writes_over(ex) {}
  virtual ~Connection() = default;
  virtual void abort_socket() = 0;
  // Lets a little of what the agent sends in, so that its writes block soon.
  virtual void shrink_receive_window() = 0;

  const int id;
  std::deque<OutFrame> queue;
  // The write loop waits on this timer with an expiry at the far future, so the wait ends only
  // when the timer is cancelled. A cancel is the wake-up signal.
  asio::steady_timer wake;
  // Set by the reader once reading stops; the write loop then returns as soon as its queue is
  // empty.
  bool ended = false;
  // The write loop has stopped; a stalled connection waits for that.
  asio::steady_timer writes_over;
  bool writing_ended = false;

  // All pushes and waits run on the one server thread, and the write loop checks the queue before
  // it waits. So a cancel that finds no wait pending loses nothing.
  void push(OutFrame frame) {
    queue.push_back(std::move(frame));
    wake.cancel();
  }
};

// Stream is either a plain tcp_stream or an ssl_stream over one; get_lowest_layer reaches the TCP
// socket in both cases.
template <class Stream>
struct WsConnection : Connection {
  WsConnection(int id_, Stream&& stream)
      : Connection(id_, stream.get_executor()), ws(std::move(stream)) {}
  // Closes the TCP socket under the TLS and WebSocket layers without any closing handshake,
  // ignoring errors; pending reads and writes then fail.
  void abort_socket() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }
  void shrink_receive_window() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::receive_buffer_size(4096), ec);
  }
  websocket::stream<Stream> ws;
};

// ASCII-only lowering, so handlers can look headers up by lower-case name.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

struct FakeServer::Impl {
  explicit Impl(FakeServer& owner_) : owner(owner_), acceptor(ioc) {}

  FakeServer& owner;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  // Present only when the options ask for TLS; the accept loop uses it to choose serve_tls.
  std::optional<asio::ssl::context> tls;
  // Ids only grow, so the last entry is the most recent open WebSocket.
  std::map<int, std::shared_ptr<Connection>> live;  // server thread only
  std::thread thread;

  // Returns null when no WebSocket is open, and the posted sends then do nothing.
  std::shared_ptr<Connection> newest() {
    return live.empty() ? nullptr : live.rbegin()->second;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // Any accept error ends the loop, including the error from the acceptor being closed.
      if (ec) co_return;
      if (tls) {
        asio::co_spawn(ioc, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(ioc, serve(beast::tcp_stream(std::move(socket))), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    // The 10 s deadline covers only the TLS handshake. It is lifted afterwards so that a
    // long-lived connection is not cut by the stream timer.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;  // the agent refused the certificate, or went away
    beast::get_lowest_layer(stream).expires_never();
    co_await serve(std::move(stream));
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    // The buffer outlives each request because a read may take in bytes of the next request on the
    // same keep-alive connection.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
      if (ec) co_return;
      if (websocket::is_upgrade(req)) {
        // The upgrade request and the stream pass to the WebSocket side, which owns the connection
        // from then on.
        co_await serve_websocket(std::move(stream), std::move(req));
        co_return;
      }
      http::response<http::string_body> res = answer_http(req);
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      if (wec || !req.keep_alive()) co_return;
    }
  }

  http::response<http::string_body> answer_http(const http::request<http::string_body>& req) {
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    // The query is stripped before handler lookup: "/api/enroll?x=1" matches a handler for
    // "/api/enroll".
    r.path = r.target.substr(0, r.target.find('?'));
    // For a repeated header, the last value wins.
    for (const auto& field : req) r.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    r.body = req.body();
    HttpHandler handler;
    {
      // The request is recorded before the handler runs. The handler is copied out and called
      // after the lock is released, so it may call FakeServer methods that take mutex_.
      std::lock_guard<std::mutex> hold(owner.mutex_);
      owner.http_requests_.push_back(r);
      auto it = owner.http_handlers_.find({r.method, r.path});
      if (it != owner.http_handlers_.end()) handler = it->second;
    }
    owner.changed_.notify_all();
    // An unmatched method and path gets 404 with a plain-text body.
    HttpResponse answer = handler ? handler(r) : HttpResponse{404, "not found", "text/plain"};
    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    res.set(http::field::content_type, answer.content_type);
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(answer.body);
    // Sets Content-Length from the body.
    res.prepare_payload();
    return res;
  }

  template <class Stream>
  asio::awaitable<void> serve_websocket(Stream stream, http::request<http::string_body> req) {
    // The handshake is recorded, with the connection id, before the upgrade is accepted. So a
    // failed upgrade still shows in handshakes() and still counts in connections().
    Handshake handshake;
    handshake.target = std::string(req.target());
    for (const auto& field : req) handshake.headers.emplace_back(field.name_string(), field.value());

    int id = 0;
    {
      std::lock_guard<std::mutex> hold(owner.mutex_);
      // Ids start at 1. Connection 0 is never used, which lets the query methods treat 0 as any
      // connection.
      id = ++owner.connections_;
      handshake.connection = id;
      owner.handshakes_.push_back(std::move(handshake));
    }
    auto conn = std::make_shared<WsConnection<Stream>>(id, std::move(stream));
    // Without an idle timeout or keep-alive pings, the server pings only when a test queues a
    // ping.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    conn->ws.set_option(timeouts);
    // Records the agent's pings, pongs and close frames; any control frame that is neither ping
    // nor pong is recorded as Close.
    conn->ws.control_callback([this, id](websocket::frame_type kind, beast::string_view payload) {
      const FrameKind k = kind == websocket::frame_type::ping   ? FrameKind::Ping
                          : kind == websocket::frame_type::pong ? FrameKind::Pong
                                                                : FrameKind::Close;
      owner.record({id, k, std::string(payload), std::chrono::steady_clock::now()});
    });
    // The agent's results may run to tens of megabytes.
    conn->ws.read_message_max(256 * 1024 * 1024);
    auto [ec] = co_await conn->ws.async_accept(req, kTuple);
    if (ec) co_return;
    // A connection is live and open only after the upgrade succeeded.
    live[id] = conn;
    {
      std::lock_guard<std::mutex> hold(owner.mutex_);
      owner.open_[id] = true;
    }
    owner.changed_.notify_all();

    asio::co_spawn(ioc, write_loop(conn), asio::detached);
    beast::flat_buffer buffer;
    bool authed = false;
    for (;;) {
      auto [rec, n] = co_await conn->ws.async_read(buffer, kTuple);
      if (rec) break;
      std::string data = beast::buffers_to_string(buffer.data());
      // The whole buffer is consumed so that each recorded frame holds exactly one message.
      buffer.consume(buffer.size());
      const bool text = conn->ws.got_text();
      owner.record({id, text ? FrameKind::Text : FrameKind::Binary, data, std::chrono::steady_clock::now()});
      const bool was_authed = authed;
      if (text) react(*conn, data, authed);
      // The stall is checked only on the message that first set authed. take_stall empties the
      // stall setting, so only one connection stalls for each stall_after_auth call.
      if (!was_authed && authed && take_stall(*conn)) {
        // Reads no more: the connection ends when a write to the agent
        // fails.
        while (!conn->writing_ended) {
          // The timer is re-armed on each pass until writing_ended is set, since only the write
          // loop's end is meant to release this wait.
          conn->writes_over.expires_at(asio::steady_timer::time_point::max());
          co_await conn->writes_over.async_wait(kTuple);
        }
        break;
      }
    }
    // The write loop is woken so that it can see ended and return. open_ keeps a false entry, so
    // wait_for_closed can tell a closed connection from one never opened.
    conn->ended = true;
    conn->wake.cancel();
    live.erase(id);
    {
      std::lock_guard<std::mutex> hold(owner.mutex_);
      owner.open_[id] = false;
    }
    owner.changed_.notify_all();
  }

  // Swapping leaves stall_flood_ empty, so a stall happens at most once. The small receive window
  // plus a reader that stops reading makes the agent's writes back up, and the queued flood keeps
  // the write loop sending.
  bool take_stall(Connection& conn) {
    std::optional<std::vector<std::string>> flood;
    {
      std::lock_guard<std::mutex> hold(owner.mutex_);
      flood.swap(owner.stall_flood_);
    }
    if (!flood) return false;
    conn.shrink_receive_window();
    for (std::string& text : *flood) conn.push({OutFrame::Text, std::move(text)});
    return true;
  }

  void react(Connection& conn, const std::string& text, bool& authed) {
    const std::string type = FakeServer::type_of(text);
    AuthResponder responder;
    bool ack = false;
    {
      std::lock_guard<std::mutex> hold(owner.mutex_);
      // While silent, nothing is answered and authed stays false. So an auth message sent after
      // silence is turned off still gets its replies.
      if (owner.silent_) return;
      responder = owner.auth_responder_;
      ack = owner.ack_heartbeats_;
    }
    // Only the first auth message on a connection is answered. Without a responder, the answer is
    // one successful auth_ack carrying the owner's agent id.
    if (type == "auth" && !authed) {
      authed = true;
      std::vector<std::string> replies =
          responder ? responder(text) : std::vector<std::string>{auth_ack_frame(true, owner.agent_id())};
      for (std::string& reply : replies) {
        // kCloseReply is a marker that becomes a normal close frame rather than text.
        if (reply == kCloseReply)
          conn.push({OutFrame::Close, {}, 1000});
        else
          conn.push({OutFrame::Text, std::move(reply)});
      }
    } else if (type == "heartbeat" && ack) {
      conn.push({OutFrame::Text, R"({"type":"ack","payload":{"message_id":"heartbeat"}})"});
    }
  }

  template <class Stream>
  asio::awaitable<void> write_loop(std::shared_ptr<WsConnection<Stream>> conn) {
    // Whatever ends the loop, the guard marks writing as over and wakes a reader stalled on
    // writes_over.
    struct MarkEnded {
      Connection& conn;
      ~MarkEnded() {
        conn.writing_ended = true;
        conn.writes_over.cancel();
      }
    } mark{*conn};
    for (;;) {
      if (conn->queue.empty()) {
        if (conn->ended) co_return;
        conn->wake.expires_at(asio::steady_timer::time_point::max());
        co_await conn->wake.async_wait(kTuple);
        continue;
      }
      OutFrame frame = std::move(conn->queue.front());
      conn->queue.pop_front();
      boost::system::error_code ec;
      switch (frame.kind) {
        case OutFrame::Text:
        case OutFrame::Binary: {
          // Sets the opcode of the message about to be written.
          conn->ws.text(frame.kind == OutFrame::Text);
          auto [wec, n] = co_await conn->ws.async_write(asio::buffer(frame.data), kTuple);
          ec = wec;
          break;
        }
        case OutFrame::Ping: {
          auto [pec] = co_await conn->ws.async_ping(websocket::ping_data(frame.data.c_str()), kTuple);
          ec = pec;
          break;
        }
        case OutFrame::Close: {
          websocket::close_reason reason;
          reason.code = frame.code;
          reason.reason = frame.data;
          auto [cec] = co_await conn->ws.async_close(reason, kTuple);
          ec = cec;
          break;
        }
        // Reporting an error makes the loop return after the drop. The reader's pending read then
        // fails, which ends the connection.
        case OutFrame::Drop:
          conn->abort_socket();
          ec = asio::error::operation_aborted;
          break;
      }
      if (ec) {
        // Any write failure closes the socket, so the reader stops too.
        conn->abort_socket();
        co_return;
      }
    }
  }
};

FakeServer::FakeServer(FakeServerOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>(*this)) {
  if (options_.tls) {
    // Uses the certificate from the options, or the shared localhost one.
    const ServerCertificate cert = options_.certificate ? *options_.certificate : shared_localhost_certificate();
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(cert.cert_pem));
    impl_->tls->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options_.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

FakeServer::~FakeServer() {
  // Closing the acceptor and aborting the sockets is posted to the server thread, since live
  // belongs to it. The context is then stopped and its thread joined.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    for (auto& [id, conn] : impl->live) conn->abort_socket();
  });
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string FakeServer::ws_url() const {
  // The server does not check the upgrade target, so the /ws path is only what the agent is told.
  return (options_.tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_) + "/ws";
}

std::string FakeServer::http_base() const {
  return (options_.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

// Replaces any handler with the same method and path; paths match exactly, with the query already
// stripped.
void FakeServer::on_http(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard<std::mutex> hold(mutex_);
  http_handlers_[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<HttpRequest> FakeServer::http_requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return http_requests_;
}

void FakeServer::on_auth(AuthResponder responder) {
  std::lock_guard<std::mutex> hold(mutex_);
  auth_responder_ = std::move(responder);
}

void FakeServer::set_ack_heartbeats(bool on) {
  std::lock_guard<std::mutex> hold(mutex_);
  ack_heartbeats_ = on;
}

void FakeServer::set_silent(bool on) {
  std::lock_guard<std::mutex> hold(mutex_);
  silent_ = on;
}

void FakeServer::stall_after_auth(std::vector<std::string> flood) {
  std::lock_guard<std::mutex> hold(mutex_);
  stall_flood_ = std::move(flood);
}

// True means the frame was posted, not delivered. It goes to the newest connection, and nothing is
// sent if that connection is gone when the post runs.
bool FakeServer::send_text(const std::string& text) {
  if (open_connections() == 0) return false;
  asio::post(impl_->ioc, [impl = impl_.get(), text] {
    if (auto c = impl->newest()) c->push({OutFrame::Text, text});
  });
  return true;
}

bool FakeServer::send_binary(const std::string& data) {
  if (open_connections() == 0) return false;
  asio::post(impl_->ioc, [impl = impl_.get(), data] {
    if (auto c = impl->newest()) c->push({OutFrame::Binary, data});
  });
  return true;
}

bool FakeServer::send_ping(const std::string& payload) {
  if (open_connections() == 0) return false;
  asio::post(impl_->ioc, [impl = impl_.get(), payload] {
    if (auto c = impl->newest()) c->push({OutFrame::Ping, payload});
  });
  return true;
}

bool FakeServer::close(std::uint16_t code, const std::string& reason) {
  if (open_connections() == 0) return false;
  asio::post(impl_->ioc, [impl = impl_.get(), code, reason] {
    if (auto c = impl->newest()) c->push({OutFrame::Close, reason, code});
  });
  return true;
}

bool FakeServer::drop() {
  if (open_connections() == 0) return false;
  asio::post(impl_->ioc, [impl = impl_.get()] {
    if (auto c = impl->newest()) c->push({OutFrame::Drop, {}});
  });
  return true;
}

// Called on the server thread; notifies waiters so that wait_until rechecks its predicate.
void FakeServer::record(ReceivedFrame frame) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    frames_.push_back(std::move(frame));
  }
  changed_.notify_all();
}

std::vector<ReceivedFrame> FakeServer::frames() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return frames_;
}

std::vector<Handshake> FakeServer::handshakes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return handshakes_;
}

// Counts upgrade attempts, including those whose accept failed.
int FakeServer::connections() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return connections_;
}

int FakeServer::open_connections() const {
  std::lock_guard<std::mutex> hold(mutex_);
  int n = 0;
  for (const auto& [id, open] : open_) n += open ? 1 : 0;
  return n;
}

// Connection 0 matches frames from any connection. The frames are copied under the lock first,
// then filtered without it.
std::vector<ReceivedFrame> FakeServer::texts_of_type(const std::string& type, int connection) const {
  std::vector<ReceivedFrame> out;
  for (ReceivedFrame& f : frames())
    if (f.kind == FrameKind::Text && (connection == 0 || f.connection == connection) && type_of(f.data) == type)
      out.push_back(std::move(f));
  return out;
}

bool FakeServer::wait_until(const std::function<bool(const std::vector<ReceivedFrame>&)>& predicate,
                            std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mutex_);
  // The predicate runs with mutex_ held, so it must not call FakeServer methods that lock it.
  // Returns false if the limit passes with the predicate still false.
  return changed_.wait_for(hold, limit, [&] { return predicate(frames_); });
}

bool FakeServer::wait_for_type(const std::string& type, std::size_t count, std::chrono::milliseconds limit,
                               int connection) {
  return wait_until(
      [&](const std::vector<ReceivedFrame>& frames) {
        std::size_t n = 0;
        for (const ReceivedFrame& f : frames)
          if (f.kind == FrameKind::Text && (connection == 0 || f.connection == connection) &&
              type_of(f.data) == type)
            ++n;
        return n >= count;
      },
      limit);
}

bool FakeServer::wait_for_connections(int count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, limit, [&] { return connections_ >= count; });
}

bool FakeServer::wait_for_closed(int connection, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, limit, [&] {
    auto it = open_.find(connection);
    // A connection that never opened has no entry, so waiting on it returns false at the limit.
    return it != open_.end() && !it->second;
  });
}

std::string FakeServer::type_of(const std::string& text) {
  // Parsing without exceptions makes non-JSON, a missing "type" or a non-string "type" all yield
  // an empty string.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_object() && j.contains("type") && j["type"].is_string()) return j["type"].get<std::string>();
  return {};
}

std::string auth_ack_frame(bool success, const std::optional<std::string>& agent_id,
                           const std::optional<std::string>& error) {
  nlohmann::json payload = {{"success", success}};
  if (agent_id) payload["agent_id"] = *agent_id;
  if (error) payload["error"] = *error;
  // Absent optional fields are left out. nlohmann::json orders object keys, so "payload" comes
  // before "type" in the text.
  return nlohmann::json{{"type", "auth_ack"}, {"payload", payload}}.dump();
}

std::vector<std::string> registry_listing_requests(int count, const std::string& path) {
  std::vector<std::string> frames;
  for (int i = 0; i < count; ++i) {
    char id[40];
    // The ids differ only in the last twelve hex digits: i = 10 gives a tail of 00000000000a. A
    // count of zero or less yields no frames.
    std::snprintf(id, sizeof id, "0e4a3b2c-1d0f-4e5a-9b8c-%012x", i);
    frames.push_back(nlohmann::json{{"type", "registry_operation"},
                                    {"payload", {{"operation_id", id}, {"operation_type", "enumerate_keys"}, {"path", path}}}}
                         .dump());
  }
  return frames;
}

}  // namespace kestrum::test
