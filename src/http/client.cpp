#include "http/client.h"

#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "http/byte_stream.h"
#include "platform/utf8.h"

namespace kestrum::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct Client::Shared {
  ClientOptions options;
  ProxySettings proxies;
  std::shared_ptr<platform::TlsClientContext> tls;
};

namespace detail {

// How many hexadecimal digits a chunk size needs.
constexpr std::uint64_t hex_digits(std::uint64_t size) {
  std::uint64_t n = 1;
  while (size >>= 4) ++n;
  return n;
}

struct Exchange {
  Exchange() { parser.on_chunk_header(on_chunk_header); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  std::optional<ByteStream> stream;
  // A line of framing is parsed only once it is whole in here: the bound on
  // this buffer is the bound on every such line, and so on what an endless
  // extension or trailer can make the client hold.
  beast::flat_buffer buffer{kFramingLimit};
  bhttp::response_parser<bhttp::buffer_body> parser;
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> timeout;
  Url url;
  std::size_t body_limit = kDefaultBodyLimit;
  bool body_taken = false;
  // Bytes of the response that were not body: the head, chunk lines and
  // trailer, and how many of them the chunks seen so far need at the least
  // ("<size>\r\n" before their data, "\r\n" after it).
  std::uint64_t framing = 0;
  std::uint64_t framing_needed = 0;
  std::function<void(std::uint64_t, beast::string_view, error_code&)> on_chunk_header =
      [this](std::uint64_t size, beast::string_view, error_code&) {
        if (size != 0) framing_needed += hex_digits(size) + 4;
      };

  bool framing_too_long() const { return framing > framing_needed + kFramingLimit; }
};

}  // namespace detail

namespace {

using detail::Exchange;

void arm(beast::tcp_stream& stream, const std::optional<Clock::time_point>& deadline) {
  if (deadline)
    stream.expires_at(*deadline);
  else
    stream.expires_never();
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

struct Limits {
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> timeout;

  bool passed() const { return deadline && Clock::now() >= *deadline; }
  // A failed step: the time-out when it has passed, else the step's error.
  Error failure(const error_code& ec, std::string context) const {
    if (timeout && (passed() || ec == beast::error::timeout))
      return Error(fmt::format("Request timed out after {}", duration_text(*timeout)));
    return Error::from_system(ec).context(std::move(context));
  }
};

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> proxy_credentials(const Url& proxy) {
  if (proxy.user.empty() && proxy.password.empty()) return std::nullopt;
  return "Basic " + base64(proxy.user + ":" + proxy.password);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void remove_headers(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    for (std::string_view n : names)
      if (iequals(h.name, n)) return true;
    return false;
  });
}

using Endpoints = tcp::resolver::results_type;

// The system resolver cannot be interrupted: under a time-out it runs in a
// task of its own, and a look-up that outlives the deadline is left to finish
// there while the request fails.
asio::awaitable<std::tuple<error_code, Endpoints>> resolve(const std::string& host, std::uint16_t port,
                                                           const Limits& limits) {
  const auto executor = co_await asio::this_coro::executor;
  if (!limits.deadline) {
    tcp::resolver resolver(executor);
    co_return co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  }
  using Channel = asio::experimental::concurrent_channel<void(error_code, error_code, Endpoints)>;
  auto done = std::make_shared<Channel>(executor, 1);
  asio::co_spawn(
      executor,
      [done, host, port]() -> asio::awaitable<void> {
        tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [ec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
        done->try_send(error_code{}, ec, std::move(endpoints));
      },
      asio::detached);
  asio::steady_timer timer(executor, *limits.deadline);
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (done->async_receive(kTuple) || timer.async_wait(kTuple));
  if (first.index() == 1) co_return std::tuple<error_code, Endpoints>{beast::error::timeout, Endpoints{}};
  auto [channel_ec, ec, endpoints] = std::get<0>(std::move(first));
  co_return std::tuple<error_code, Endpoints>{channel_ec ? channel_ec : ec, std::move(endpoints)};
}

asio::awaitable<error_code> write_request(ByteStream& stream, bhttp::request<bhttp::string_body>& message,
                                          const Limits& limits) {
  arm(stream.tcp(), limits.deadline);
  auto [ec, n] = co_await bhttp::async_write(stream, message, kTuple);
  co_return ec;
}

asio::awaitable<error_code> read_head(ByteStream& stream, Exchange& x, const Limits& limits) {
  arm(stream.tcp(), limits.deadline);
  auto [ec, n] = co_await bhttp::async_read_header(stream, x.buffer, x.parser, kTuple);
  x.framing += n;
  co_return ec;
}

Error framing_too_long() {
  return Error(fmt::format("The response's framing (head, chunk lines and trailer) is larger than the limit of {} bytes",
                           kFramingLimit))
      .context("Failed to read the response body");
}

// Reads the body into `into` until it is full or the body ends; `got` is how
// many bytes came. The deadline is looked at before every read as well as
// armed on the stream: a read whose bytes are already buffered or arrive at
// once can complete before the stream's expiry gets to end it, as after a
// sink that took its time.
asio::awaitable<error_code> read_piece(ByteStream& stream, Exchange& x, const Limits& limits, std::span<char> into,
                                       std::size_t& got) {
  auto& body = x.parser.get().body();
  body.data = into.data();
  body.size = into.size();
  got = 0;
  while (!x.parser.is_done() && body.size != 0) {
    if (limits.passed()) co_return beast::error::timeout;
    arm(stream.tcp(), limits.deadline);
    auto [ec, n] = co_await bhttp::async_read_some(stream, x.buffer, x.parser, kTuple);
    const std::size_t filled = into.size() - body.size;
    x.framing += n - (filled - got);
    got = filled;
    if (x.framing_too_long()) co_return bhttp::error::buffer_overflow;
    if (ec == bhttp::error::need_buffer) break;
    if (ec) co_return ec;
  }
  co_return error_code{};
}

// One hop: connects (through the proxy when one applies), sends the request
// and reads the response head. `roots_reload_due` tells whether a failed
// TLS handshake has the next connection load the trusted roots again.
asio::awaitable<Result<std::shared_ptr<Exchange>>> open_exchange(const Client::Shared& shared, const Url& url,
                                                                 const Request& request, const Limits& limits,
                                                                 bool& roots_reload_due) {
  const auto executor = co_await asio::this_coro::executor;

  Result<std::optional<Url>> chosen = shared.proxies.proxy_for(url);
  if (!chosen.ok()) co_return std::move(chosen).error();
  const std::optional<Url>& proxy = *chosen;
  const Url& hop = proxy ? *proxy : url;
  const std::string hop_name = proxy ? "proxy " + hop.host_and_port() : hop.host_and_port();

  const bhttp::verb verb = bhttp::string_to_verb(request.method);
  if (verb == bhttp::verb::unknown) co_return Error(fmt::format("Unsupported HTTP method: {}", request.method));

  auto [rec, endpoints] = co_await resolve(hop.host, hop.port, limits);
  if (rec) co_return limits.failure(rec, fmt::format("Failed to resolve {}", proxy ? "proxy " + hop.host : hop.host));
  if (limits.passed()) co_return limits.failure(beast::error::timeout, "");

  auto x = std::make_shared<Exchange>();
  x->deadline = limits.deadline;
  x->timeout = limits.timeout;
  x->url = url;
  x->body_limit = request.body_limit;
  // The limit applies when the body is read: a caller that wants only the
  // status of an answer with a large body still gets it.
  x->parser.body_limit(boost::none);
  if (verb == bhttp::verb::head) x->parser.skip(true);

  beast::tcp_stream tcp_stream(executor);
  arm(tcp_stream, limits.deadline);
  auto [cec, endpoint] = co_await tcp_stream.async_connect(endpoints, kTuple);
  if (cec) co_return limits.failure(cec, fmt::format("Failed to connect to {}", hop_name));

  if (proxy && url.is_https()) {
    bhttp::request<bhttp::empty_body> connect{bhttp::verb::connect, url.host_and_port(), 11};
    connect.set(bhttp::field::host, url.host_and_port());
    if (auto credentials = proxy_credentials(*proxy)) connect.set(bhttp::field::proxy_authorization, *credentials);
    arm(tcp_stream, limits.deadline);
    auto [wec, wn] = co_await bhttp::async_write(tcp_stream, connect, kTuple);
    if (wec) co_return limits.failure(wec, fmt::format("Failed to send the tunnel request to {}", hop_name));
    bhttp::response_parser<bhttp::empty_body> answer;
    answer.skip(true);  // a successful CONNECT answer has no body
    arm(tcp_stream, limits.deadline);
    auto [aec, an] = co_await bhttp::async_read_header(tcp_stream, x->buffer, answer, kTuple);
    if (aec) co_return limits.failure(aec, fmt::format("Failed to read the tunnel answer of {}", hop_name));
    const unsigned code = answer.get().result_int();
    if (code < 200 || code > 299)
      co_return Error(fmt::format("Proxy {} refused the tunnel to {}: {}", hop.host_and_port(),
                                  url.host_and_port(), status_text(code)));
    if (x->buffer.size() != 0)
      co_return Error(fmt::format("Proxy {} sent data before the tunnel was established", hop.host_and_port()));
  }

  if (url.is_https()) {
    Result<std::shared_ptr<ssl::context>> context = co_await shared.tls->acquire();
    if (!context.ok()) co_return std::move(context).error();
    x->stream.emplace(ByteStream::tls(std::move(tcp_stream), std::move(context).value()));
    if (Status prepared = platform::prepare_tls_connection(x->stream->native_tls(), url.host); !prepared.ok())
      co_return std::move(prepared).error();
    arm(x->stream->tcp(), limits.deadline);
    const error_code hec = co_await x->stream->handshake();
    if (hec) {
      roots_reload_due = shared.tls->handshake_failed(x->stream->native_tls());
      co_return limits.failure(hec, fmt::format("TLS handshake with {} failed", url.host_and_port()));
    }
  } else {
    x->stream.emplace(ByteStream::plain(std::move(tcp_stream)));
  }

  bhttp::request<bhttp::string_body> message;
  message.method(verb);
  message.version(11);
  // A plain request through a proxy names the whole address.
  message.target(proxy && !url.is_https()
                     ? fmt::format("http://{}{}", url.host_header(), url.target)
                     : url.target);
  message.set(bhttp::field::host, url.host_header());
  message.set(bhttp::field::accept, "*/*");
  for (const Header& h : request.headers) message.set(h.name, h.value);
  if (proxy && !url.is_https())
    if (auto credentials = proxy_credentials(*proxy)) message.set(bhttp::field::proxy_authorization, *credentials);
  message.body() = request.body;
  if (!request.body.empty() || verb == bhttp::verb::post || verb == bhttp::verb::put ||
      verb == bhttp::verb::patch)
    message.prepare_payload();

  const error_code wec = co_await write_request(*x->stream, message, limits);
  if (wec) co_return limits.failure(wec, fmt::format("Failed to send the request to {}", url.host_and_port()));
  const error_code hec = co_await read_head(*x->stream, *x, limits);
  if (hec) co_return limits.failure(hec, fmt::format("Failed to read the response from {}", url.host_and_port()));
  co_return x;
}

// A certificate that failed verification may chain to a root the system
// fetches only on demand: the next connection completes the chain through
// the system and loads the roots again, so the hop is tried once more then.
asio::awaitable<Result<std::shared_ptr<Exchange>>> open_hop(const Client::Shared& shared, const Url& url,
                                                            const Request& request, const Limits& limits) {
  bool roots_reload_due = false;
  Result<std::shared_ptr<Exchange>> opened = co_await open_exchange(shared, url, request, limits, roots_reload_due);
  if (opened.ok() || !roots_reload_due || limits.passed()) co_return opened;
  co_return co_await open_exchange(shared, url, request, limits, roots_reload_due);
}

// Why a redirect may not be followed whatever the caller allows, if so.
std::optional<std::string> redirect_refusal(const Url& from, const Url& to, bool resends_body) {
  if (from.is_https() && !to.is_https()) return "a redirect from https to http is not followed";
  // The body was meant for one server only.
  if (resends_body && !to.same_origin(from)) return "the request body is not sent to another origin";
  return std::nullopt;
}

bool is_redirect(unsigned code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

std::string_view logged_body(std::string_view body) {
  if (body.size() <= kLoggedBodyBytes) return body;
  std::size_t cut = kLoggedBodyBytes;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return body.substr(0, cut);
}

Request json_post(std::string url, std::string json) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(json);
  return r;
}

Response::Response(std::shared_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}

unsigned Response::status() const { return exchange_->parser.get().result_int(); }

const std::string& Response::url() const { return exchange_->url.text; }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& field : exchange_->parser.get())
    if (iequals(field.name_string(), name)) return std::string(field.value());
  return std::nullopt;
}

asio::awaitable<Status> Response::read_body(const BodySink& sink) {
  Exchange& x = *exchange_;
  if (x.body_taken) co_return Error("The response body has already been read");
  x.body_taken = true;
  const Limits limits{x.deadline, x.timeout};
  std::vector<char> piece(kBodyPieceSize);
  const auto too_long = [&x] {
    return Error(fmt::format("The response body is larger than the limit of {} bytes", x.body_limit));
  };
  if (const auto declared = x.parser.content_length(); declared && *declared > x.body_limit) co_return too_long();
  x.parser.body_limit(x.body_limit);
  // Only a complete body counts: one that stops short of its length, of its
  // last chunk, or (over TLS) of a close_notify that ends it, fails.
  while (!x.parser.is_done()) {
    std::size_t got = 0;
    const error_code ec = co_await read_piece(*x.stream, x, limits, piece, got);
    if (ec == bhttp::error::body_limit) co_return too_long();
    // A line of framing that does not fit the buffer, or framing past the limit.
    if (ec == bhttp::error::buffer_overflow) co_return framing_too_long();
    if (ec) co_return limits.failure(ec, "Failed to read the response body");
    if (got != 0)
      if (Status taken = co_await sink(std::string_view(piece.data(), got)); !taken.ok()) co_return taken;
  }
  x.stream.reset();
  co_return ok_status();
}

asio::awaitable<Result<std::string>> Response::bytes() {
  std::string body;
  Status read = co_await read_body([&body](std::string_view piece) -> asio::awaitable<Status> {
    body.append(piece);
    co_return ok_status();
  });
  if (!read.ok()) co_return std::move(read).error();
  co_return body;
}

asio::awaitable<Result<std::string>> Response::text() {
  Result<std::string> raw = co_await bytes();
  if (!raw.ok()) co_return std::move(raw).error();
  co_return platform::to_utf8_lossy(*raw);
}

Result<Client> Client::create(ClientOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->proxies = options.proxies ? *options.proxies : proxy_settings_from_environment();
  shared->tls = platform::TlsClientContext::shared(options.tls);
  shared->options = std::move(options);
  return Client(std::move(shared));
}

asio::awaitable<Result<Response>> Client::send(Request request) const {
  const std::shared_ptr<const Shared> shared = shared_;
  Limits limits;
  limits.timeout = shared->options.timeout;
  if (limits.timeout) limits.deadline = Clock::now() + *limits.timeout;

  Result<Url> parsed = parse_http_url(request.url);
  if (!parsed.ok()) co_return std::move(parsed).error();
  Url url = std::move(parsed).value();

  for (unsigned redirects = 0;;) {
    Result<std::shared_ptr<Exchange>> opened = co_await open_hop(*shared, url, request, limits);
    if (!opened.ok()) co_return std::move(opened).error();
    std::shared_ptr<Exchange> x = std::move(opened).value();
    const unsigned code = x->parser.get().result_int();
    const auto location = x->parser.get().find(bhttp::field::location);
    if (!is_redirect(code) || location == x->parser.get().end()) co_return Response(std::move(x));

    if (redirects >= shared->options.max_redirects)
      co_return Error(fmt::format("Too many redirects (more than {})", shared->options.max_redirects));
    Result<Url> next = resolve_url(url, location->value());
    if (!next.ok()) co_return std::move(next).error().context("Invalid redirect location");
    const bool to_get = (code == 303 && request.method != "HEAD") ||
                        ((code == 301 || code == 302) && request.method == "POST");
    // The caller's own reason first: it names the rule the caller holds to.
    if (request.redirect_check)
      if (Status allowed = request.redirect_check(*next); !allowed.ok())
        co_return std::move(allowed).error().context(fmt::format("Redirect to {} refused", next->text));
    if (auto refusal = redirect_refusal(url, *next, !to_get && !request.body.empty()))
      co_return Error(std::move(*refusal)).context(fmt::format("Redirect to {} refused", next->text));
    if (to_get) {
      request.method = "GET";
      request.body.clear();
      remove_headers(request.headers, {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"});
    }
    // Credentials stay with the origin they were meant for.
    if (!next->same_origin(url))
      remove_headers(request.headers, {"Authorization", "Cookie", "Proxy-Authorization", "WWW-Authenticate"});
    url = std::move(next).value();
    ++redirects;
  }
}

}  // namespace kestrum::http
