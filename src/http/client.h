// The agent's one HTTP client (enrollment, the install report, the public
// address lookup, update downloads, the watchdog alert): HTTP/1.1 over TCP or
// TLS with the peer always verified against the system's trusted roots,
// proxies from the environment (CONNECT for https addresses), redirects, and
// one time-out over the whole request.
//
// A request is sent with `co_await client.send(request)`; the response holds
// its connection until its body has been read or it is dropped, so a caller
// that needs only the status never waits for the body.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "http/proxy.h"
#include "http/status.h"
#include "http/url.h"
#include "platform/tls.h"

namespace kestrum::http {

// The most of a response body a request reads unless it asks for more: a
// server's answer to the agent's requests (JSON, short texts) is far smaller,
// and a larger one is refused before it is held in memory.
inline constexpr std::size_t kDefaultBodyLimit = 1024 * 1024;

// The most of a response's framing that a request accepts: its head, its
// chunk-size lines with their extensions and its trailer, beyond the few
// bytes that each chunk of data needs for its size. No line of it is held
// longer than this either. Servers send a small fraction of it; a response
// past it is malformed, whatever its body limit and time-out.
inline constexpr std::size_t kFramingLimit = 64 * 1024;

// The most of a body that one log line (or an error destined for one) holds.
inline constexpr std::size_t kLoggedBodyBytes = 1024;

// The start of `body` for a log line: at most kLoggedBodyBytes, cut before a
// character rather than inside one.
std::string_view logged_body(std::string_view body);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Besides these the client sends Host, Accept "*/*" and, with a body or a
  // POST or PUT, Content-Length.
  std::vector<Header> headers;
  std::string body;
  // A longer response body fails to read, before more than this is read.
  std::size_t body_limit = kDefaultBodyLimit;
  // Offered every redirect target before it is followed; an error ends the
  // request there. Whatever it says, an https address never redirects to an
  // http one, and a redirect that would send the body again (307, 308) stays
  // with the origin the body was meant for.
  std::function<Status(const Url&)> redirect_check;
};

// A POST of `json` with the header "Content-Type: application/json".
Request json_post(std::string url, std::string json);

struct ClientOptions {
  // Over the whole request: name look-up, connecting, the proxy tunnel, TLS,
  // every redirect and reading the body. None: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // A further redirect fails the request.
  unsigned max_redirects = 10;
  // None: from the environment when the client is created.
  std::optional<ProxySettings> proxies;
  platform::TlsClientOptions tls;
};

namespace detail {
struct Exchange;
}

// The most of the body that one read hands on.
inline constexpr std::size_t kBodyPieceSize = 64 * 1024;

class Response {
 public:
  explicit Response(std::shared_ptr<detail::Exchange> exchange);

  unsigned status() const;
  bool is_success() const { return status() >= 200 && status() <= 299; }
  // "404 Not Found".
  std::string status_text() const { return http::status_text(status()); }
  // The address that answered, after redirects.
  const std::string& url() const;
  // The first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;

  // Takes each piece of the body as it arrives; an error from it ends the
  // read with that error. Once only, like bytes(). A body longer than the
  // request's limit, framing past kFramingLimit, or a body that ends before
  // its declared end (a connection closed early, or a TLS connection closed
  // without close_notify where the close would end the body), fails; so does
  // the read at the request's time-out, however fast the bytes still come.
  using BodySink = std::function<boost::asio::awaitable<Status>(std::string_view)>;
  boost::asio::awaitable<Status> read_body(const BodySink& sink);
  // The whole body, read once.
  boost::asio::awaitable<Result<std::string>> bytes();
  // The body as text, invalid UTF-8 replaced.
  boost::asio::awaitable<Result<std::string>> text();

 private:
  std::shared_ptr<detail::Exchange> exchange_;
};

class Client {
 public:
  // The trusted roots are loaded at the process's first HTTPS connection, so
  // roots that cannot be read fail that request, not the client.
  static Result<Client> create(ClientOptions options = {});

  // An error when no response head arrives (the address, a proxy, the
  // connection, TLS, the time-out or too many redirects); any status is a
  // response.
  boost::asio::awaitable<Result<Response>> send(Request request) const;

  struct Shared;

 private:
  explicit Client(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

}  // namespace kestrum::http
