// The HTTP client: TLS with verification, redirects, the whole-request
// time-out, proxies from the environment, status texts.
#include "http/client.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>

#include "fake_server.h"
#include "session/identity_fixtures.h"
#include "test_ca.h"

namespace kestrum::http {
namespace {

using namespace std::chrono_literals;
using test::EndlessServer;
using test::RawRequest;
using test::ScriptedServer;

// Trusts the shared test CA on top of the system roots. Proxies are set explicitly, an empty
// ProxySettings by default.
ClientOptions options_with(std::optional<ProxySettings> proxies = ProxySettings{}) {
  ClientOptions o;
  o.tls.extra_ca_files = {test::shared_test_ca().cert_file};
  o.proxies = std::move(proxies);
  return o;
}

// status stays empty when no response arrived. chain holds the error's messages, outermost first.
// url is the address finally answered, after redirects.
struct Outcome {
  std::optional<unsigned> status;
  std::string body;
  std::string error;  // the outermost message
  std::vector<std::string> chain;
  std::string url;
};

// Creates a client, sends, and reads the whole body as text, recording the first failure;
// run_async drives the coroutine to completion.
Outcome exchange(Request request, ClientOptions options = options_with()) {
  // Request and options are parameters, not captures, so they are moved into the coroutine frame
  // and owned there.
  return test::run_async([](Request r, ClientOptions o) -> boost::asio::awaitable<Outcome> {
    Outcome out;
    Result<Client> client = Client::create(std::move(o));
    if (!client.ok()) {
      out.error = client.error().message();
      co_return out;
    }
    Result<Response> response = co_await client->send(std::move(r));
    if (!response.ok()) {
      out.error = response.error().message();
      out.chain = response.error().chain();
      co_return out;
    }
    out.status = response->status();
    out.url = response->url();
    Result<std::string> body = co_await response->text();
    if (body.ok())
      out.body = *body;
    else
      out.error = body.error().message();
    co_return out;
  }(std::move(request), std::move(options)));
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  // Reserves once, so the many appends below do not reallocate.
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The body read piece by piece and only counted, as a download is.
struct CountedRead {
  std::optional<unsigned> status;
  std::uint64_t delivered = 0;
  std::string error;
  std::vector<std::string> chain;
};

// Hands the body to a callback that only adds up piece sizes, so nothing is kept. A read failure
// is recorded with its full chain.
CountedRead counted_read(Request request, ClientOptions options = options_with()) {
  return test::run_async([](Request r, ClientOptions o) -> boost::asio::awaitable<CountedRead> {
    CountedRead out;
    Result<Client> client = Client::create(std::move(o));
    Result<Response> response = co_await client->send(std::move(r));
    if (!response.ok()) {
      out.error = response.error().message();
      co_return out;
    }
    out.status = response->status();
    const Status read = co_await response->read_body([&out](std::string_view piece) -> boost::asio::awaitable<Status> {
      out.delivered += piece.size();
      co_return ok_status();
    });
    if (!read.ok()) {
      out.error = read.error().message();
      out.chain = read.error().chain();
    }
    co_return out;
  }(std::move(request), std::move(options)));
}

// Serves one HTTPS connection ("localhost", the shared test CA): reads the
// request head, writes `answer`, then ends with a close_notify, or, when
// `notify` is false, closes the TCP connection without one.
class OneTlsAnswer {
 public:
  OneTlsAnswer(std::string answer, bool notify)
      : answer_(std::move(answer)), notify_(notify), context_(boost::asio::ssl::context::tls_server), acceptor_(ioc_) {
    const test::ServerCertificate& cert = test::shared_localhost_certificate();
    context_.use_certificate_chain(boost::asio::buffer(cert.cert_pem));
    context_.use_private_key(boost::asio::buffer(cert.key_pem), boost::asio::ssl::context::pem);
    using boost::asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~OneTlsAnswer() {
    // If no client came, the serving thread is still blocked in accept; wake_acceptor is called
    // with the port before the join.
    if (!served_) test::detail::wake_acceptor(acceptor_.local_endpoint().port());
    thread_.join();
  }
  // Named "localhost" because the certificate is issued for that name, while the socket is bound
  // to 127.0.0.1.
  std::string url() const { return "https://localhost:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  void serve() {
    boost::asio::ip::tcp::socket socket(ioc_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    // Set even when accept failed, so the destructor does not try to wake an accept that has
    // already returned.
    served_ = true;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> tls(socket, context_);
    if (ec) return;
    tls.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;
    std::string head;
    // Reads only up to the blank line ending the head; these tests send requests without a body.
    boost::asio::read_until(tls, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
    boost::asio::write(tls, boost::asio::buffer(answer_), ec);
    // With notify_, the body's end is confirmed by a TLS close_notify; without it, the TCP close
    // alone ends the body, and the client must tell the two apart.
    if (notify_) tls.shutdown(ec);
    socket.close(ec);
  }

  std::string answer_;
  bool notify_;
  boost::asio::io_context ioc_;
  boost::asio::ssl::context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> served_{false};
  std::thread thread_;
};

TEST(HttpStatus, CanonicalReasonPhrases) {
  // Registered codes get their reason phrase; 599 and 299 are not registered and get the
  // placeholder.
  EXPECT_EQ(status_text(403), "403 Forbidden");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(101), "101 Switching Protocols");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(HttpClient, PostsJsonOverVerifiedTls) {
  test::FakeServer server({.tls = true});
  server.on_http("POST", "/api/echo", [](const test::HttpRequest& r) {
    return test::HttpResponse{201, "{\"got\":" + std::to_string(r.body.size()) + "}"};
  });
  // Non-ASCII UTF-8 bytes and spaces inside a string check that the body travels byte for byte;
  // the echo compares lengths in bytes.
  const std::string json = "{\"site_id\":\" caf\xC3\xA9 \",\"n\":null}";
  const Outcome out = exchange(json_post(server.http_base() + "/api/echo", json));
  ASSERT_EQ(out.status, 201u) << out.error;
  EXPECT_EQ(out.body, "{\"got\":" + std::to_string(json.size()) + "}");

  const auto requests = server.http_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, json);
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // The Host header carries the port as well.
  EXPECT_EQ(requests[0].headers.at("host"), "localhost:" + std::to_string(server.port()));
  // The client adds no Authorization header of its own.
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
}

TEST(HttpClient, RefusesAServerItDoesNotTrust) {
  test::FakeServer server({.tls = true});
  server.on_http("GET", "/", [](const test::HttpRequest&) { return test::HttpResponse{200, "{}"}; });
  ClientOptions o;  // the system's roots only
  o.proxies = ProxySettings{};
  const Outcome out = exchange(get(server.http_base() + "/"), o);
  EXPECT_FALSE(out.status);
  EXPECT_EQ(out.error, "TLS handshake with localhost:" + std::to_string(server.port()) + " failed");
  // The handshake failed, so no request reached the server.
  EXPECT_TRUE(server.http_requests().empty());
}

TEST(HttpClient, ResponseBodyFramings) {
  // Small chunks, whose size lines add up to more than the framing limit,
  // with an extension and a trailer of ordinary size.
  const std::string sixteen = "0123456789abcdef";
  // The extended chunk plus 12800 plain ones make 12801 chunks. Each plain chunk adds 6 framing
  // bytes ("10\r\n" and "\r\n"), 76800 in all, more than the 65536-byte framing limit, yet the
  // answer must still be read whole.
  const std::string many_chunks = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10;name=value\r\n" + sixteen +
                                  "\r\n" + repeated("10\r\n" + sixteen + "\r\n", 12800) + "0\r\nX-Sum: 1\r\n\r\n";
  ScriptedServer server([&](const RawRequest& r, int) -> ScriptedServer::Answer {
    if (r.request_line.starts_with("GET /many-chunks")) return many_chunks;
    if (r.request_line.starts_with("GET /chunked"))
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    if (r.request_line.starts_with("GET /eof")) return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end";
    return ScriptedServer::response(200, "OK", "sized");
  });
  // Chunked, close-delimited, and the plain answer from ScriptedServer::response.
  EXPECT_EQ(exchange(get(server.base() + "/chunked")).body, "abcde");
  EXPECT_EQ(exchange(get(server.base() + "/eof")).body, "until the end");
  EXPECT_EQ(exchange(get(server.base() + "/sized")).body, "sized");
  const Outcome many = exchange(get(server.base() + "/many-chunks"));
  EXPECT_EQ(many.error, "");
  // 12801 pieces of 16 bytes, that is 204816 bytes.
  EXPECT_EQ(many.body, repeated(sixteen, 12801));
}

// An answer whose framing never ends (a chunk extension, a chunk size or a
// trailer that goes on, or extensions spread over many small chunks) is
// refused as malformed at the framing limit, long before its time-out and
// whatever its body limit: the public address's 4 KiB or the default of
// enrollment. What the client holds meanwhile stays within that limit
// (bench/hostile_http measures it).
TEST(HttpClient, EndlessFramingIsRefusedAtItsLimit) {
  // A 500 with a body, so the status is known before the framing fails.
  const std::string chunked = "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string block;  // sent again and again
  };
  // Each head is followed by its block, again and again. In "chunk size" the size line is an
  // endless run of zeros. 8192 trailer lines of 8 bytes fill exactly 65536 bytes per block. Each
  // 1007-byte unit of the last case is a one-byte chunk with a 1000-byte extension.
  const Case cases[] = {
      {"chunk extension", chunked + "1;", std::string(64 * 1024, 'a')},
      {"chunk size", chunked, std::string(64 * 1024, '0')},
      {"trailer value", chunked + "1\r\nx\r\n0\r\nX-Trailer: ", std::string(64 * 1024, 'a')},
      {"trailer fields", chunked + "0\r\n", repeated("X-T: a\r\n", 8192)},
      {"extensions of many chunks", chunked, repeated("1;" + std::string(1000, 'e') + "\r\nx\r\n", 64)},
  };
  ClientOptions options = options_with();
  options.timeout = 60s;  // not what ends them
  for (const Case& c : cases) {
    // The framing limit must not depend on the body limit, so both a small body limit and the
    // default are tried.
    for (const std::size_t body_limit : {std::size_t{4096}, kDefaultBodyLimit}) {
      EndlessServer server(c.head, c.block, 64 * 1024 * 1024);
      Request request = get(server.base() + "/");
      request.body_limit = body_limit;
      const CountedRead out = counted_read(request, options);
      EXPECT_EQ(out.status, 500u) << c.name;
      EXPECT_EQ(out.error, "Failed to read the response body") << c.name << ", " << body_limit;
      EXPECT_EQ(out.chain, (std::vector<std::string>{"Failed to read the response body",
                                                     "The response's framing (head, chunk lines and trailer) is "
                                                     "larger than the limit of 65536 bytes"}))
          << c.name << ", " << body_limit;
    }
  }
}

TEST(HttpClient, FollowsRedirectsLikeABrowser) {
  ScriptedServer other([](const RawRequest&, int) { return ScriptedServer::response(200, "OK", "elsewhere"); });
  const std::string other_base = other.base();
  ScriptedServer server([&](const RawRequest& r, int) -> ScriptedServer::Answer {
    const std::string& line = r.request_line;
    // A relative Location is resolved against the request's address.
    if (line.starts_with("POST /found ")) return ScriptedServer::response(302, "Found", "", "Location: /landing\r\n");
    if (line.starts_with("POST /temporary "))
      return ScriptedServer::response(307, "Temporary Redirect", "", "Location: /landing\r\n");
    // An absolute Location on another server, which is another origin.
    if (line.starts_with("GET /away ")) return ScriptedServer::response(301, "Moved", "", "Location: " + other_base + "/x\r\n");
    // Redirects to itself until the client gives up.
    if (line.starts_with("GET /loop ")) return ScriptedServer::response(302, "Found", "", "Location: /loop\r\n");
    // Echoes the request line and body that arrived, so each test can see which method and body
    // the redirect produced.
    return ScriptedServer::response(200, "OK", line + "|" + r.body);
  });

  // 302 turns a POST into a GET without its body; 307 keeps both.
  Outcome out = exchange(json_post(server.base() + "/found", "{\"a\":1}"));
  EXPECT_EQ(out.body, "GET /landing HTTP/1.1|");
  EXPECT_EQ(out.url, server.base() + "/landing");
  EXPECT_EQ(exchange(json_post(server.base() + "/temporary", "{\"a\":1}")).body, "POST /landing HTTP/1.1|{\"a\":1}");
  // The 307 also kept the Content-Type header.
  EXPECT_EQ(server.requests().back().headers.at("content-type"), "application/json");

  // Credentials stay with their origin.
  Request away = get(server.base() + "/away");
  away.headers = {{"Authorization", "Bearer secret"}, {"X-Trace", "1"}};
  EXPECT_EQ(exchange(away).body, "elsewhere");
  ASSERT_EQ(other.requests().size(), 1u);
  // Authorization is dropped on the way to another origin, while other headers go along; the
  // server stores header names in lower case.
  EXPECT_EQ(other.requests()[0].headers.count("authorization"), 0u);
  EXPECT_EQ(other.requests()[0].headers.at("x-trace"), "1");

  out = exchange(get(server.base() + "/loop"));
  EXPECT_FALSE(out.status);
  EXPECT_EQ(out.error, "Too many redirects (more than 10)");
}

// A body counts only when it arrived whole: one that stops before its length,
// its last chunk or (over TLS, framed by the end of the connection) a
// close_notify may be a forged or cut answer.
TEST(HttpClient, ABodyCutShortIsAReadFailure) {
  ScriptedServer server([](const RawRequest& r, int) -> ScriptedServer::Answer {
    // Promises 10 bytes but sends 3; the chunked answer below lacks its final zero-size chunk.
    if (r.request_line.starts_with("GET /sized")) return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n";
  });
  for (const char* path : {"/sized", "/chunked"}) {
    const Outcome out = exchange(get(server.base() + path));
    // The head arrived whole, so the status is still reported.
    EXPECT_EQ(out.status, 200u) << path;
    EXPECT_EQ(out.error, "Failed to read the response body") << path;
  }

  const std::string until_close = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end";
  {
    OneTlsAnswer truncated(until_close, false);
    // The TCP connection closed without a close_notify.
    EXPECT_EQ(exchange(get(truncated.url())).error, "Failed to read the response body");
  }
  {
    OneTlsAnswer notified(until_close, true);
    const Outcome out = exchange(get(notified.url()));
    EXPECT_EQ(out.body, "until the end") << out.error;
  }
}

TEST(HttpClient, ABodyOverItsLimitIsRefusedBeforeItIsHeld) {
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(64 * 1024, 'z');
  // 64 chunks of 0x10000 = 65536 bytes, 4 MiB in all.
  for (int i = 0; i < 64; ++i) chunked += "10000\r\n" + chunk + "\r\n";  // 4 MiB
  chunked += "0\r\n\r\n";
  ScriptedServer server([&](const RawRequest& r, int) -> ScriptedServer::Answer {
    if (r.request_line.starts_with("GET /declared"))
      return {"HTTP/1.1 200 OK\r\nContent-Length: 314572800\r\n\r\n", true};  // 300 MiB, never sent
    return chunked;
  });
  // 1048576 bytes is the limit these requests get, since they set no body_limit of their own.
  const std::string too_long = "The response body is larger than the limit of 1048576 bytes";

  // Read piece by piece: what was handed on, and so held, stays within the limit.
  struct Read {
    unsigned status = 0;
    std::size_t delivered = 0;
    std::string error;
  };
  const auto read = [](Request r) {
    return test::run_async([](Request r) -> boost::asio::awaitable<Read> {
      Read out;
      Result<Client> client = Client::create(options_with());
      Result<Response> response = co_await client->send(std::move(r));
      if (!response.ok()) co_return Read{0, 0, response.error().message()};
      out.status = response->status();
      const Status status = co_await response->read_body([&out](std::string_view piece) -> boost::asio::awaitable<Status> {
        out.delivered += piece.size();
        co_return ok_status();
      });
      if (!status.ok()) out.error = status.error().message();
      co_return out;
    }(std::move(r)));
  };
  for (const char* path : {"/chunked", "/declared"}) {
    const Read out = read(get(server.base() + path));
    EXPECT_EQ(out.status, 200u) << path;  // the status of a large answer is still known
    EXPECT_EQ(out.error, too_long) << path;
    // Pieces handed on never add up past the limit, even for the 300 MiB declared length.
    EXPECT_LE(out.delivered, kDefaultBodyLimit) << path;
  }

  // The limit is the request's own.
  Request larger = get(server.base() + "/chunked");
  // 8 MiB leaves room for the whole 4 MiB body.
  larger.body_limit = 8 * 1024 * 1024;
  const Read whole = read(larger);
  EXPECT_EQ(whole.error, "");
  EXPECT_EQ(whole.delivered, 4u * 1024 * 1024);
}

// Where a redirect may lead whatever the caller allows: never from https
// down to http, and a body sent again only to the origin it was meant for.
TEST(HttpClient, RedirectsThatWouldLeakAreRefused) {
  ScriptedServer other([](const RawRequest& r, int) { return ScriptedServer::response(200, "OK", r.request_line + "|" + r.body); });
  const std::string other_base = other.base();
  // "/<code>/<other|same>" answers that redirect.
  ScriptedServer server([&](const RawRequest& r, int) -> ScriptedServer::Answer {
    // The path is the text between the two spaces of the request line.
    const std::string path = r.request_line.substr(r.request_line.find(' ') + 1, r.request_line.rfind(' ') - r.request_line.find(' ') - 1);
    if (path == "/landing") return ScriptedServer::response(200, "OK", r.request_line + "|" + r.body);
    const std::string code = path.substr(1, 3);
    // Paths ending in "/other" redirect to the second server, which is another origin; all others
    // stay on this server.
    const std::string to = path.ends_with("/other") ? other_base + "/landing" : "/landing";
    return ScriptedServer::response(std::stoi(code), "Redirect", "", "Location: " + to + "\r\n");
  });
  struct Case {
    const char* path;
    const char* landed;  // the request line and body that arrived; nullptr: refused
  };
  // 307 and 308 keep the method and body, so another origin is refused. 301, 302 and 303 turn the
  // POST into a bodyless GET, which may go elsewhere. Same-origin 307 and 308 resend the body.
  const Case cases[] = {
      {"/307/other", nullptr},
      {"/308/other", nullptr},
      {"/301/other", "GET /landing HTTP/1.1|"},
      {"/302/other", "GET /landing HTTP/1.1|"},
      {"/303/other", "GET /landing HTTP/1.1|"},
      {"/307/same", "POST /landing HTTP/1.1|{\"a\":1}"},
      {"/308/same", "POST /landing HTTP/1.1|{\"a\":1}"},
  };
  for (const Case& c : cases) {
    const std::size_t other_before = other.requests().size();
    const Outcome out = exchange(json_post(server.base() + c.path, "{\"a\":1}"));
    if (c.landed) {
      EXPECT_EQ(out.body, c.landed) << c.path << ": " << out.error;
    } else {
      EXPECT_EQ(out.error, "Redirect to " + other_base + "/landing refused") << c.path;
      ASSERT_EQ(out.chain.size(), 2u) << c.path;
      EXPECT_EQ(out.chain[1], "the request body is not sent to another origin");
      // The refusal comes before any request reaches the other server.
      EXPECT_EQ(other.requests().size(), other_before) << c.path;
    }
  }
  // Without a body a 307 may go elsewhere.
  Request no_body = get(server.base() + "/307/other");
  EXPECT_EQ(exchange(no_body).body, "GET /landing HTTP/1.1|");

  // A GET without a body this time, so only the https-to-http rule can refuse it.
  test::FakeServer secure({.tls = true});
  secure.on_http("GET", "/down", [&](const test::HttpRequest&) {
    return test::HttpResponse{.status = 302, .body = "", .headers = {{"Location", other_base + "/landing"}}};
  });
  const std::size_t other_before = other.requests().size();
  const Outcome down = exchange(get(secure.http_base() + "/down"));
  EXPECT_EQ(down.error, "Redirect to " + other_base + "/landing refused");
  ASSERT_EQ(down.chain.size(), 2u);
  EXPECT_EQ(down.chain[1], "a redirect from https to http is not followed");
  EXPECT_EQ(other.requests().size(), other_before);
}

TEST(HttpClient, OneTimeOutCoversTheWholeRequest) {
  ScriptedServer server([](const RawRequest& r, int) -> ScriptedServer::Answer {
    // An empty answer: the server never replies.
    if (r.request_line.starts_with("GET /head")) return "";  // never answers
    return {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true};  // stops mid-body
  });
  ClientOptions o = options_with();
  // One 300 ms budget covers connecting, the head and the body alike.
  o.timeout = 300ms;
  for (const char* path : {"/head", "/body"}) {
    const auto started = std::chrono::steady_clock::now();
    const Outcome out = exchange(get(server.base() + path), o);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(out.error, "Request timed out after 300ms") << path;
    // Well under the 60 s the test would otherwise wait; 3 s leaves slack for a loaded machine.
    EXPECT_LT(took, 3s) << path;
  }
}

TEST(HttpClient, ConnectionRefusedNamesThePeer) {
  std::uint16_t port = 0;
  {
    // The server is destroyed at the end of this scope, so its port no longer accepts connections.
    ScriptedServer gone([](const RawRequest&, int) { return ScriptedServer::response(200, "OK", ""); });
    port = gone.port();
  }
  const Outcome out = exchange(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(out.error, "Failed to connect to 127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(out.chain.size(), 2u);
  // The inner message carries the OS error number; 111 is ECONNREFUSED on Linux.
  EXPECT_NE(out.chain[1].find("(os error 111)"), std::string::npos) << out.chain[1];
}

TEST(HttpClient, PlainRequestThroughAnHttpProxy) {
  test::LoopbackProxy proxy;
  ScriptedServer server([](const RawRequest& r, int) { return ScriptedServer::response(200, "OK", r.request_line); });
  ProxySettings settings;
  // Credentials in the proxy address (percent-encoded) become Basic ones.
  settings.http = "http://us%40er:pa%3Ass@" + proxy.url().substr(7);
  const Outcome out = exchange(get(server.base() + "/via?q=1"), options_with(settings));
  ASSERT_EQ(out.status, 200u) << out.error;
  ASSERT_EQ(proxy.requests().size(), 1u);
  // Through a plain proxy, the request line carries the absolute URL.
  EXPECT_EQ(proxy.requests()[0].request_line, "GET " + server.base() + "/via?q=1 HTTP/1.1");
  EXPECT_EQ(proxy.requests()[0].headers.at("proxy-authorization"), "Basic dXNAZXI6cGE6c3M=");  // us@er:pa:ss
  EXPECT_EQ(out.body, "GET " + server.base() + "/via?q=1 HTTP/1.1");
}

TEST(HttpClient, HttpsThroughAProxyTunnel) {
  test::LoopbackProxy proxy;
  test::FakeServer server({.tls = true});
  server.on_http("POST", "/api/enroll", [](const test::HttpRequest& r) { return test::HttpResponse{200, r.body}; });
  ProxySettings settings;
  settings.https = proxy.url().substr(7);  // no scheme: an http proxy
  const Outcome out = exchange(json_post(server.http_base() + "/api/enroll", "{\"x\":1}"), options_with(settings));
  ASSERT_EQ(out.status, 200u) << out.error;
  EXPECT_EQ(out.body, "{\"x\":1}");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // HTTPS goes through a CONNECT tunnel to the target host and port, and TLS then runs end to end
  // through it.
  EXPECT_EQ(proxy.requests()[0].request_line, "CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1");
  // The proxy address holds no credentials, so no Proxy-Authorization header is sent.
  EXPECT_EQ(proxy.requests()[0].headers.count("proxy-authorization"), 0u);
}

TEST(HttpClient, NoProxyAndRefusedTunnels) {
  ScriptedServer server([](const RawRequest&, int) { return ScriptedServer::response(200, "OK", "direct"); });
  ScriptedServer refusing([](const RawRequest&, int) { return ScriptedServer::response(403, "Forbidden", ""); });
  ProxySettings settings;
  settings.http = refusing.base();
  settings.https = refusing.base();
  settings.no_proxy = {"127.0.0.0/8"};
  EXPECT_EQ(exchange(get(server.base() + "/"), options_with(settings)).body, "direct");
  EXPECT_TRUE(refusing.requests().empty());

  // The name localhost does not match the CIDR entry, so this request takes the proxy, which
  // answers the CONNECT with 403.
  const Outcome out = exchange(get("https://localhost:9/"), options_with(settings));
  EXPECT_EQ(out.error, "Proxy 127.0.0.1:" + std::to_string(refusing.port()) + " refused the tunnel to localhost:9: 403 Forbidden");

  // Only http proxies are supported; a socks5 address is refused outright.
  settings.https = "socks5://127.0.0.1:1080";
  EXPECT_EQ(exchange(get("https://localhost:9/"), options_with(settings)).error,
            "Unsupported proxy scheme socks5: only http proxies are supported");
}

TEST(ProxySettings, FromTheEnvironment) {
  const std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", "http://upper:3128"}, {"https_proxy", "http://lower:3128"},
      {"http_proxy", " proxy.lan:8080 "},   {"no_proxy", "localhost, .corp.example,,10.0.0.0/8, ::1 ,*.svc"}};
  const ProxySettings s = proxy_settings_from([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  // Of both spellings, HTTPS_PROXY wins over https_proxy.
  EXPECT_EQ(s.https, "http://upper:3128");
  // Surrounding spaces are trimmed.
  EXPECT_EQ(s.http, "proxy.lan:8080");
  // no_proxy is split on commas; entries are trimmed and empty ones dropped.
  EXPECT_EQ(s.no_proxy, (std::vector<std::string>{"localhost", ".corp.example", "10.0.0.0/8", "::1", "*.svc"}));

  struct Case {
    const char* url;
    bool bypass;
  };
  // Name matching ignores case. ".corp.example" also matches the bare domain and deeper names, but
  // only at a dot boundary. CIDR and bracketed IPv6 entries match addresses, and "*.svc" matches
  // by suffix.
  const Case cases[] = {
      {"https://localhost/", true},          {"https://LOCALHOST:8443/", true},
      {"https://corp.example/", true},       {"https://a.b.corp.example/", true},
      {"https://notcorp.example/", false},   {"https://corp.example.org/", false},
      {"http://10.1.2.3/", true},            {"http://11.1.2.3/", false},
      {"http://[::1]:80/", true},            {"http://[::2]/", false},
      {"https://api.svc/", true},            {"https://rmm.kestrum.example/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(s.bypasses(*parse_url(c.url)), c.bypass) << c.url;

  ProxySettings all;
  // A lone "*" bypasses the proxy for every host.
  all.no_proxy = {"*"};
  EXPECT_TRUE(all.bypasses(*parse_url("https://anything.example/")));
}

}  // namespace
}  // namespace kestrum::http
