// The TLS client context: system roots plus test roots, peer verification and
// the host-name check, against the fake server's HTTPS side.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "fake_server.h"
#include "platform/tls.h"
#include "test_ca.h"

namespace kestrum::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// One HTTPS GET of "/ping" to the server under the name `host`; the status, or
// the handshake's error text.
std::string https_get(const FakeServer& server, const std::string& host, const platform::TlsClientOptions& options) {
  // A new context for each call keeps each case's CA list separate.
  auto context = platform::make_tls_client_context(options);
  if (!context.ok()) return "context: " + context.error().report();
  asio::io_context ioc;
  beast::ssl_stream<beast::tcp_stream> stream(ioc, **context);
  // The host name is set on the native handle before connecting, so an invalid name fails here
  // with a prepare: prefix.
  Status prepared = platform::prepare_tls_connection(stream.native_handle(), host);
  if (!prepared.ok()) return "prepare: " + prepared.error().report();
  beast::get_lowest_layer(stream).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  // Each failure carries the prefix of its stage, so tests can tell where a refusal happened.
  if (ec) return "handshake: " + ec.message();
  // 11 stands for HTTP/1.1.
  http::request<http::string_body> req{http::verb::get, "/ping", 11};
  req.set(http::field::host, host);
  http::write(stream, req, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec) return "exchange: " + ec.message();
  return std::to_string(res.result_int());
}

TEST(Tls, TrustedCaAndMatchingNameIsAccepted) {
  FakeServer server({.tls = true});
  server.on_http("GET", "/ping", [](const HttpRequest&) { return HttpResponse{200, "{}"}; });
  // With the shared test CA added, the fake server's default certificate passes both verification
  // and the name check for localhost.
  EXPECT_EQ(https_get(server, "localhost", {.extra_ca_files = {shared_test_ca().cert_file}}), "200");
}

TEST(Tls, RefusedWhenTheCaIsNotTrustedOrTheNameDiffers) {
  FakeServer server({.tls = true});
  server.on_http("GET", "/ping", [](const HttpRequest&) { return HttpResponse{200, "{}"}; });
  const TestCa other = make_test_ca("Someone Else's CA");
  struct Case {
    const char* what;
    std::string host;
    std::vector<std::filesystem::path> cas;
  } cases[] = {
      {"system roots only", "localhost", {}},
      {"another CA", "localhost", {other.cert_file}},
      {"name differs", "127.0.0.1", {shared_test_ca().cert_file}},
  };
  for (const Case& c : cases) {
    const std::string outcome = https_get(server, c.host, {.extra_ca_files = c.cas});
    EXPECT_NE(outcome.find("certificate verify failed"), std::string::npos) << c.what << ": " << outcome;
  }
}

TEST(Tls, CertificateForAnotherHostIsRefused) {
  // The certificate is signed by the trusted test CA but issued for other.example, so only the
  // name check can refuse it.
  FakeServer server({.tls = true, .certificate = make_server_certificate(shared_test_ca(), "other.example")});
  const std::string outcome = https_get(server, "localhost", {.extra_ca_files = {shared_test_ca().cert_file}});
  EXPECT_NE(outcome.find("certificate verify failed"), std::string::npos) << outcome;
}

// The C calls stop at a NUL: "vm\0.localhost" would be checked and sent as
// "vm", the name of this certificate.
TEST(Tls, AHostNameHoldingANulIsRefusedBeforeAnyByteIsSent) {
  FakeServer server({.tls = true, .certificate = make_server_certificate(shared_test_ca(), "vm")});
  // The explicit length of 13 keeps the NUL and everything after it in the string.
  const std::string outcome =
      https_get(server, std::string("vm\0.localhost", 13), {.extra_ca_files = {shared_test_ca().cert_file}});
  // The exact prepare-stage message shows the refusal came before connect, so no byte reached the
  // server.
  EXPECT_EQ(outcome, "prepare: Failed to set the TLS peer host name: invalid host name");
}

TEST(Tls, MissingCaFileIsAnError) {
  auto context = platform::make_tls_client_context({.extra_ca_files = {"/nonexistent/ca.pem"}});
  ASSERT_FALSE(context.ok());
  // A missing extra CA file makes context creation itself fail, and the message names the file.
  EXPECT_EQ(context.error().message(), "Failed to load CA file /nonexistent/ca.pem");
}

}  // namespace
}  // namespace kestrum::test
