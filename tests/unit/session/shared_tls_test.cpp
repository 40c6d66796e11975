// One TLS client context for the process: WebSocket sessions and HTTP
// requests share its roots, and a root trusted after a verification failure
// is picked up by the next attempt.
#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "fake_server.h"
#include "http/client.h"
#include "platform/tls.h"
#include "session_fixture.h"
#include "temp_dir.h"
#include "test_ca.h"

namespace kestrum::test {
namespace {

class SharedTls : public SessionFixture, public ::testing::Test {
 protected:
  // Options with a CA file of a path no other test uses, so that they name a
  // context of their own in the process.
  platform::TlsClientOptions private_options(const std::string& name, const std::string& ca_pem,
                                             std::chrono::milliseconds reload_interval = 1min) {
    const std::filesystem::path file = dir_.path() / (name + ".pem");
    std::ofstream(file) << ca_pem;
    return {.extra_ca_files = {file}, .roots_reload_interval = reload_interval};
  }

  // One session against the server; its result once it has ended (the
  // server closes it after the first report, when it gets that far).
  Status session(FakeServer& server, const platform::TlsClientOptions& tls) {
    const int before = server.connections();
    auto options = this->options();
    options.tls = tls;
    auto done = start(make_state(server.ws_url()), options);
    for (int waited = 0; waited < 500 && done.wait_for(10ms) != std::future_status::ready; ++waited) {
      if (!server.texts_of_type("network_state", before + 1).empty()) {
        server.close();
        break;
      }
    }
    return wait_result(done, 5s).value_or(Error("the session did not end"));
  }

  TempDir dir_;
};

TEST_F(SharedTls, TwoSessionsAndAnHttpRequestLoadTheRootsOnce) {
  FakeServer server({.tls = true});
  server.on_http("GET", "/ping", [](const HttpRequest&) { return HttpResponse{200, "{}"}; });
  const platform::TlsClientOptions tls = private_options("ca", shared_test_ca().cert_pem);
  const std::uint64_t loads_before = platform::tls_roots_loads();

  for (int i = 0; i < 2; ++i) {
    const Status result = session(server, tls);
    ASSERT_TRUE(result.ok()) << result.error().report();
  }
  const unsigned status = runtime().block_on([&]() -> boost::asio::awaitable<unsigned> {
    auto client = http::Client::create({.tls = tls});
    if (!client.ok()) co_return 0;
    http::Request request;
    request.url = server.http_base() + "/ping";
    auto response = co_await client->send(std::move(request));
    co_return response.ok() ? response->status() : 0;
  }());
  EXPECT_EQ(status, 200u);

  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(platform::tls_roots_loads() - loads_before, 1u);
}

// The system's trusted set is the bundle SSL_CERT_FILE names, for the
// length of one test.
class TrustedBundle {
 public:
  explicit TrustedBundle(std::filesystem::path file) : file_(std::move(file)) {
    if (const char* old = ::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", file_.c_str(), 1);
  }
  ~TrustedBundle() {
    if (old_)
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }
  void add(const std::string& pem) { std::ofstream(file_, std::ios::app) << pem; }

 private:
  std::filesystem::path file_;
  std::optional<std::string> old_;
};

// A verification failure has the next attempt load the roots again (the
// first failure always: on a fresh machine the root may just have been
// fetched); a server that keeps failing has them loaded at most once per
// reload interval.
TEST_F(SharedTls, ARootTrustedAfterAVerificationFailureServesTheNextAttempt) {
  FakeServer server({.tls = true});
  const TestCa unrelated = make_test_ca("Unrelated CA");
  struct Case {
    const char* what;
    std::chrono::milliseconds reload_interval;
    bool third_accepted;
  } cases[] = {
      {"reload allowed", 0ms, true},
      {"reloaded after a failure too recently", std::chrono::hours(1), false},
  };
  for (const Case& c : cases) {
    TrustedBundle bundle(dir_.path() / (std::string(c.what) + " bundle.pem"));
    bundle.add(unrelated.cert_pem);
    const platform::TlsClientOptions options =
        private_options(std::string(c.what) + " extra", unrelated.cert_pem, c.reload_interval);
    const std::uint64_t loads_before = platform::tls_roots_loads();

    for (int attempt = 0; attempt < 2; ++attempt) {
      const Status refused = session(server, options);
      ASSERT_FALSE(refused.ok()) << c.what;
      EXPECT_NE(refused.error().report().find("certificate verify failed"), std::string::npos)
          << c.what << ": " << refused.error().report();
    }
    EXPECT_EQ(platform::tls_roots_loads() - loads_before, 2u) << c.what;

    bundle.add(shared_test_ca().cert_pem);
    const Status third = session(server, options);
    EXPECT_EQ(third.ok(), c.third_accepted) << c.what << ": " << (third.ok() ? "" : third.error().report());
    EXPECT_EQ(platform::tls_roots_loads() - loads_before, c.third_accepted ? 3u : 2u) << c.what;
  }
}

}  // namespace
}  // namespace kestrum::test
