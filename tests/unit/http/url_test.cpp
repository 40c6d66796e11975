// Addresses: which hosts the agent may look up and name to TLS.
#include "http/url.h"

#include <gtest/gtest.h>

#include "session/ws_url.h"

namespace kestrum::http {
namespace {

// A host that the resolver, the TLS name check and an allow-list would read
// differently (the C calls stop at a NUL; a decoded '/' or '#' moves the
// path) is refused before any request; addresses and plain names pass.
TEST(Url, OnlyPlainHostNamesAndAddressesAreAccepted) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://vm%00.localhost:8443/file", nullptr},
      {"https://evil.example%2F.localhost/", nullptr},
      {"https://evil.example%23.localhost/", nullptr},
      {"https://a%20b.example/", nullptr},
      {"https://evil.example%09/", nullptr},
      {"https://under_score.example/", nullptr},
      {"https://b%C3%BCcher.example/", nullptr},  // a name to be written in its xn-- form
      {"https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"https://Agent-01.RMM.example.com./x", "agent-01.rmm.example.com."},
      {"https://%6c%6fcalhost/", "localhost"},  // decoded, still plain
      {"http://127.0.0.1:8080/", "127.0.0.1"},
      {"https://[::1]:8443/", "::1"},
      {"https://[2001:db8::7]/", "2001:db8::7"},
  };
  for (const Case& c : cases) {
    const Result<Url> url = parse_http_url(c.url);
    if (c.host == nullptr) {
      ASSERT_FALSE(url.ok()) << c.url;
      EXPECT_EQ(url.error().message(), std::string("Invalid URL: ") + c.url + ": invalid host name");
    } else {
      ASSERT_TRUE(url.ok()) << c.url << ": " << url.error().message();
      EXPECT_EQ(url->host, c.host);
    }
  }
  // A redirect's location passes the same check.
  const Url base = *parse_http_url("https://rmm.example.com/api");
  EXPECT_FALSE(resolve_url(base, "//vm%00.localhost/file").ok());
  EXPECT_EQ(resolve_url(base, "/next")->host, "rmm.example.com");
}

TEST(WsUrl, HostsAreUsedAsWrittenSoOnlyPlainOnesPass) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
  };
  const Case cases[] = {
      {"wss://vm%00.localhost/ws", nullptr},
      {"wss://evil%2F.example/ws", nullptr},
      {"ws://a b.example/ws", nullptr},
      {"wss://b\xC3\xBC" "cher.example/ws", nullptr},
      {"wss://[::1%25eth0]/ws", nullptr},
      {"wss://rmm.example.com:8443/ws", "rmm.example.com"},
      {"ws://user@127.0.0.1:80/ws", "127.0.0.1"},
      {"wss://[::1]:443/ws", "::1"},
  };
  for (const Case& c : cases) {
    const Result<transport::WsEndpoint> ep = transport::parse_ws_url(c.url);
    if (c.host == nullptr) {
      ASSERT_FALSE(ep.ok()) << c.url;
      EXPECT_EQ(ep.error().message(), "URL error: invalid host name") << c.url;
    } else {
      ASSERT_TRUE(ep.ok()) << c.url << ": " << ep.error().message();
      EXPECT_EQ(ep->host, c.host);
    }
  }
}

}  // namespace
}  // namespace kestrum::http
