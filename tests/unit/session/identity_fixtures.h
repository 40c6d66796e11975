// Small fixtures for the HTTP client and identity tests: a temporary folder,
// a loopback HTTP server that answers with scripted bytes (or
// not at all), and a loopback HTTP proxy that forwards and tunnels.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime.h"

namespace kestrum::test {

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("kestrum-identity-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the task to its end on a runtime of its own.
template <class T>
T run_async(boost::asio::awaitable<T> task) {
  Runtime runtime(2);
  if constexpr (std::is_void_v<T>) {
    runtime.block_on([](boost::asio::awaitable<void> t) -> boost::asio::awaitable<int> {
      co_await std::move(t);
      co_return 0;
    }(std::move(task)));
  } else {
    std::optional<T> out;
    runtime.block_on([](boost::asio::awaitable<T> t, std::optional<T>* o) -> boost::asio::awaitable<int> {
      o->emplace(co_await std::move(t));
      co_return 0;
    }(std::move(task), &out));
    return std::move(*out);
  }
}

struct RawRequest {
  std::string request_line;                    // "POST /api/enroll HTTP/1.1"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

namespace detail {

using boost::asio::ip::tcp;

inline bool read_request(tcp::socket& socket, std::string& buf, RawRequest& out) {
  boost::system::error_code ec;
  const std::size_t head = boost::asio::read_until(socket, boost::asio::dynamic_buffer(buf), "\r\n\r\n", ec);
  if (ec) return false;
  std::size_t length = 0;
  std::size_t at = 0;
  auto next_line = [&] {
    const std::size_t end = buf.find("\r\n", at);
    std::string line = buf.substr(at, end - at);
    at = end + 2;
    return line;
  };
  out.request_line = next_line();
  for (std::string line; !(line = next_line()).empty();) {
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
    if (name == "content-length") length = std::stoul(value);
    out.headers[name] = value;
  }
  if (buf.size() < head + length)
    boost::asio::read(socket, boost::asio::dynamic_buffer(buf), boost::asio::transfer_exactly(head + length - buf.size()),
                      ec);
  if (ec) return false;
  out.body = buf.substr(head, length);
  return true;
}

// A blocked accept() wakes only for a connection.
inline void wake_acceptor(std::uint16_t port) {
  boost::asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
}

// Threads that end when the owner stops them: each connection's socket is
// kept so that stopping can close it.
class Threads {
 public:
  void add(std::thread t) {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(t));
  }
  void track(std::shared_ptr<tcp::socket> s) {
    std::lock_guard lock(mutex_);
    sockets_.push_back(std::move(s));
  }
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (auto& s : sockets_) {
        boost::system::error_code ec;
        s->shutdown(tcp::socket::shutdown_both, ec);
      }
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
};

// Listens on an ephemeral loopback port and serves each connection on a
// thread of its own; its end closes the connections and joins their threads.
// A server declares it last, so that it starts after and stops before the
// server's own members.
class Listener {
 public:
  using Serve = std::function<void(const std::shared_ptr<tcp::socket>&)>;

  explicit Listener(Serve serve) : serve_(std::move(serve)), acceptor_(ioc_) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~Listener() {
    stopping_ = true;
    wake_acceptor(port_);
    accept_thread_.join();
    threads_.stop();
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  boost::asio::io_context& ioc() { return ioc_; }
  // A socket of the server's own, closed with the connections.
  void track(std::shared_ptr<tcp::socket> s) { threads_.track(std::move(s)); }

 private:
  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) return;
      ++connections_;
      threads_.track(socket);
      threads_.add(std::thread([this, socket] { serve_(socket); }));
    }
  }

  Serve serve_;
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  Threads threads_;
  std::thread accept_thread_;
};

}  // namespace detail

// Answers each request with the bytes the script returns for it, then
// closes the sending side; an answer that stalls keeps the connection open
// after its bytes (none for an empty answer) until the server is destroyed.
class ScriptedServer {
 public:
  struct Answer {
    Answer(std::string b, bool s = false) : bytes(std::move(b)), stall(s || bytes.empty()) {}  // NOLINT
    Answer(const char* b) : Answer(std::string(b)) {}  // NOLINT
    std::string bytes;
    bool stall = false;
  };
  using Script = std::function<Answer(const RawRequest&, int index)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {}
  ~ScriptedServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stall_.notify_all();
  }

  std::uint16_t port() const { return listener_.port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::vector<RawRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return listener_.connections(); }

  static std::string response(int status, std::string_view reason, std::string_view body,
                              std::string_view extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" + std::string(extra_headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  }

 private:
  void serve(detail::tcp::socket& socket) {
    std::string buf;
    RawRequest request;
    if (!detail::read_request(socket, buf, request)) return;
    int index = 0;
    {
      std::lock_guard lock(mutex_);
      index = static_cast<int>(requests_.size());
      requests_.push_back(request);
    }
    const Answer answer = script_(request, index);
    boost::system::error_code ec;
    if (!answer.bytes.empty()) boost::asio::write(socket, boost::asio::buffer(answer.bytes), ec);
    if (answer.stall) {
      std::unique_lock lock(mutex_);
      stall_.wait(lock, [this] { return stopping_.load(); });
      return;
    }
    socket.shutdown(detail::tcp::socket::shutdown_send, ec);
  }

  Script script_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stall_;
  std::vector<RawRequest> requests_;
  detail::Listener listener_{[this](const std::shared_ptr<detail::tcp::socket>& s) { serve(*s); }};
};

// Answers every request with `head` and then `block` again and again, as fast
// as the client reads, until the client goes or `cap` bytes have gone out;
// then it closes the connection. A hostile server whose answer never ends.
class EndlessServer {
 public:
  EndlessServer(std::string head, std::string block, std::uint64_t cap)
      : head_(std::move(head)), block_(std::move(block)), cap_(cap) {}
  ~EndlessServer() { stopping_ = true; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  void serve(detail::tcp::socket& socket) {
    std::string buf;
    RawRequest request;
    if (!detail::read_request(socket, buf, request)) return;
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(head_), ec);
    for (std::uint64_t sent = head_.size(); !ec && !stopping_ && sent < cap_; sent += block_.size())
      boost::asio::write(socket, boost::asio::buffer(block_), ec);
    socket.shutdown(detail::tcp::socket::shutdown_both, ec);
  }

  std::string head_;
  std::string block_;
  std::uint64_t cap_;
  std::atomic<bool> stopping_{false};
  detail::Listener listener_{[this](const std::shared_ptr<detail::tcp::socket>& s) { serve(*s); }};
};

// An HTTP proxy on loopback: CONNECT opens a tunnel to the named host and
// port; any other request (absolute form) is forwarded to the host it names.
// It records each request head it received.
class LoopbackProxy {
 public:
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  std::vector<RawRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  using tcp = detail::tcp;

  static void pump(tcp::socket& from, tcp::socket& to) {
    char data[16384];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = from.read_some(boost::asio::buffer(data), ec);
      if (ec) break;
      boost::asio::write(to, boost::asio::buffer(data, n), ec);
      if (ec) break;
    }
    boost::system::error_code ec;
    to.shutdown(tcp::socket::shutdown_send, ec);
  }

  void serve(const std::shared_ptr<tcp::socket>& client) {
    std::string buf;
    RawRequest request;
    if (!detail::read_request(*client, buf, request)) return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const std::string method = request.request_line.substr(0, request.request_line.find(' '));
    const std::string target = request.request_line.substr(method.size() + 1,
                                                           request.request_line.rfind(' ') - method.size() - 1);
    std::string authority = target;
    std::string forward;
    if (method != "CONNECT") {
      // "http://host:port/path" -> host:port, and the request sent on as it came.
      authority = target.substr(7, target.find('/', 7) - 7);
      forward = request.request_line + "\r\n";
      for (const auto& [name, value] : request.headers)
        if (name != "proxy-authorization") forward += name + ": " + value + "\r\n";
      forward += "\r\n" + request.body;
    }
    const std::string host = authority.substr(0, authority.rfind(':'));
    const std::string port = authority.substr(authority.rfind(':') + 1);
    auto upstream = std::make_shared<tcp::socket>(listener_.ioc());
    listener_.track(upstream);
    boost::system::error_code ec;
    tcp::resolver resolver(listener_.ioc());
    boost::asio::connect(*upstream, resolver.resolve(host, port, ec), ec);
    if (ec) {
      boost::asio::write(*client, boost::asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")), ec);
      return;
    }
    if (method == "CONNECT")
      boost::asio::write(*client, boost::asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
    else
      boost::asio::write(*upstream, boost::asio::buffer(forward), ec);
    std::thread back([client, upstream] { pump(*upstream, *client); });
    pump(*client, *upstream);
    back.join();
  }

  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
  detail::Listener listener_{[this](const std::shared_ptr<tcp::socket>& s) { serve(s); }};
};

}  // namespace kestrum::test
