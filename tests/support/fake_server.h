// A fake management server for tests: WebSocket ("ws" or "wss") and plain
// HTTP(S) on one loopback port, served by a thread of its own.
//
// It answers the agent's "auth" (by default with a successful auth_ack),
// records every frame the agent sends, sends what a test scripts, and can go
// silent, close the connection with a close frame, or drop it. Tests add HTTP
// handlers by method and path (enrollment, install report, ...).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_ca.h"

namespace kestrum::test {

struct HttpRequest {
  std::string method;  // "POST"
  std::string target;  // as sent, with any query
  std::string path;    // target without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

enum class FrameKind { Text, Binary, Ping, Pong, Close };

// One frame the agent sent, in arrival order over all connections.
struct ReceivedFrame {
  int connection = 0;  // 1 for the first WebSocket connection, and so on
  FrameKind kind = FrameKind::Text;
  std::string data;  // the payload; for Close the reason
  std::chrono::steady_clock::time_point at;
};

// The opening handshake of one WebSocket connection.
struct Handshake {
  int connection = 0;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
};

struct FakeServerOptions {
  bool tls = false;
  // The server's certificate for wss; the shared "localhost" one by default.
  std::optional<ServerCertificate> certificate;
  // The agent id of the default auth_ack.
  std::string agent_id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  // The loopback port; any free one when 0.
  std::uint16_t port = 0;
};

class FakeServer {
 public:
  static constexpr const char* kCloseReply = "<close>";

  explicit FakeServer(FakeServerOptions options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:PORT/ws", or "wss://localhost:PORT/ws".
  std::string ws_url() const;
  // "http://127.0.0.1:PORT", or "https://localhost:PORT".
  std::string http_base() const;
  const std::string& agent_id() const { return options_.agent_id; }

  // HTTP: one handler per method and path; unknown requests get 404.
  void on_http(std::string method, std::string path, HttpHandler handler);
  std::vector<HttpRequest> http_requests() const;

  // The frames answering the agent's auth frame; none leaves it unanswered.
  // By default one successful auth_ack carrying agent_id(). kCloseReply
  // stands for a close frame (1000, no reason).
  using AuthResponder = std::function<std::vector<std::string>(const std::string& auth_frame)>;
  void on_auth(AuthResponder responder);
  // Answers every heartbeat with an ack (keeps the agent's silence limit away).
  void set_ack_heartbeats(bool on);
  // Sends nothing of its own any more (no auth reply, no acks) until undone.
  void set_silent(bool on);
  // The next connection to authenticate stops reading once its auth is
  // answered (the agent's writes then fill the socket and block) and is sent
  // `flood`, frame after frame, for as long as the agent takes them.
  void stall_after_auth(std::vector<std::string> flood);

  // Actions on the newest connection; false when there is none open.
  bool send_text(const std::string& text);
  bool send_binary(const std::string& data);
  bool send_ping(const std::string& payload);
  bool close(std::uint16_t code = 1000, const std::string& reason = "");
  // Closes the TCP connection without a close frame.
  bool drop();

  // Everything recorded so far.
  std::vector<ReceivedFrame> frames() const;
  std::vector<Handshake> handshakes() const;
  int connections() const;  // WebSocket connections accepted so far
  int open_connections() const;

  // The text frames whose "type" is `type`, optionally of one connection.
  std::vector<ReceivedFrame> texts_of_type(const std::string& type, int connection = 0) const;
  // Waits until the predicate holds over the recorded frames.
  bool wait_until(const std::function<bool(const std::vector<ReceivedFrame>&)>& predicate,
                  std::chrono::milliseconds limit);
  bool wait_for_type(const std::string& type, std::size_t count, std::chrono::milliseconds limit,
                     int connection = 0);
  bool wait_for_connections(int count, std::chrono::milliseconds limit);
  bool wait_for_closed(int connection, std::chrono::milliseconds limit);

  // The "type" of a JSON text frame, empty when it has none.
  static std::string type_of(const std::string& text);

 private:
  struct Impl;
  friend struct Impl;

  void record(ReceivedFrame frame);

  FakeServerOptions options_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedFrame> frames_;
  std::vector<Handshake> handshakes_;
  std::vector<HttpRequest> http_requests_;
  std::map<std::pair<std::string, std::string>, HttpHandler> http_handlers_;
  AuthResponder auth_responder_;
  bool ack_heartbeats_ = false;
  bool silent_ = false;
  std::optional<std::vector<std::string>> stall_flood_;
  int connections_ = 0;
  std::map<int, bool> open_;  // connection -> still open
};

// Renders an auth_ack frame.
std::string auth_ack_frame(bool success, const std::optional<std::string>& agent_id,
                           const std::optional<std::string>& error = std::nullopt);

// `count` registry_operation frames asking for the key listing of `path`,
// each with its own operation id.
std::vector<std::string> registry_listing_requests(int count, const std::string& path);

}  // namespace kestrum::test
