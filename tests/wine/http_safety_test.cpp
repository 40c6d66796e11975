// The Windows build's HTTP requests against hostile servers, for real under
// Wine: an update address whose host holds a NUL (directly or as a redirect
// target), an enrollment redirected from https down to http, an endless
// enrollment error body, and a certificate of the Disallowed store. Runs
// kestrum-agent-loopback.exe, whose built-in server host (and so its
// enrollment address and update allow-list) comes from
// KESTRUM_TEST_SERVER_HOST.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "test_ca.h"
#include "wine.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

constexpr const char* kKey = R"(HKLM\SOFTWARE\Kestrum)";
const char kConfigPath[] = "C:\\kestrum-http-safety\\agent.toml";

std::unique_ptr<BackgroundProcess> start_agent(std::uint16_t server_port, const std::vector<std::string>& args) {
  WineOptions options;
  options.env = {{"KESTRUM_TEST_SERVER_HOST", "localhost:" + std::to_string(server_port)}, {"NO_COLOR", "1"}};
  return start_in_wine(args, options);
}

// A foreground agent with a configuration file, in session with `server`.
std::unique_ptr<BackgroundProcess> start_configured_agent(const FakeServer& server) {
  const std::filesystem::path host = wine_host_path(kConfigPath);
  std::filesystem::create_directories(host.parent_path());
  std::ofstream(host) << "[server]\nurl = \"" << server.ws_url() << "\"\napi_key = \"wine-http-key\"\n";
  return start_agent(server.port(), {"-c", kConfigPath, "run"});
}

// A foreground agent that finds an installer's SiteId and no key: it enrolls
// with https://localhost:<port>. The registry key goes again however the
// test ends.
class Enrolling {
 public:
  Enrolling() {
    run_wine_program({"reg", "delete", kKey, "/f"});
    const ProcessResult added =
        run_wine_program({"reg", "add", kKey, "/v", "SiteId", "/t", "REG_SZ", "/d", "wine-site", "/f"});
    EXPECT_EQ(added.exit_code, 0) << added.err;
  }
  ~Enrolling() { run_wine_program({"reg", "delete", kKey, "/f"}); }
  std::unique_ptr<BackgroundProcess> start(std::uint16_t port) {
    return start_agent(port, {"-c", R"(C:\no-such-dir\agent.toml)", "run"});
  }
};

void trust(const TestCa& ca, std::string_view store = "ROOT") {
  const ProcessResult r = trust_in_wine(ca, store);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

// An HTTPS endpoint on loopback that answers every request head with an
// error status and a chunked body of `body_bytes` bytes of filler, written
// as it goes (never held whole), until the client stops reading. It counts
// the connections that reached it and calls `on_request` when a request
// head has arrived.
class StreamingErrorServer {
 public:
  StreamingErrorServer(const ServerCertificate& cert, std::uint64_t body_bytes)
      : body_bytes_(body_bytes), context_(asio::ssl::context::tls_server), acceptor_(ioc_) {
    context_.use_certificate_chain(asio::buffer(cert.cert_pem));
    context_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamingErrorServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket wake(ioc_);
    wake.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  std::uint64_t bytes_sent() const { return sent_; }
  void on_request(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    on_request_ = std::move(f);
  }

 private:
  // One connection at a time: the agent makes one request at a time.
  void serve() {
    for (;;) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      ++connections_;
      asio::ssl::stream<tcp::socket&> tls(socket, context_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      std::string head;
      if (asio::read_until(tls, asio::dynamic_buffer(head), "\r\n\r\n", ec) == 0 || ec) continue;
      ++requests_;
      {
        std::lock_guard lock(mutex_);
        if (on_request_) on_request_();
      }
      asio::write(tls, asio::buffer(std::string(
                           "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n")), ec);
      const std::string chunk = "10000\r\n" + std::string(0x10000, 'e') + "\r\n";
      for (std::uint64_t n = 0; !ec && !stopping_ && n < body_bytes_; n += 0x10000) {
        asio::write(tls, asio::buffer(chunk), ec);
        if (!ec) sent_ += 0x10000;
      }
      if (!ec) asio::write(tls, asio::buffer(std::string("0\r\n\r\n")), ec);
    }
  }

  std::uint64_t body_bytes_;
  asio::io_context ioc_;
  asio::ssl::context context_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::mutex mutex_;
  std::function<void()> on_request_;
  std::thread thread_;
};

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), or -1.
long status_kb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

std::vector<nlohmann::json> failed_updates(const std::vector<ReceivedFrame>& frames, const std::string& id) {
  std::vector<nlohmann::json> out;
  for (const ReceivedFrame& f : frames) {
    if (f.kind != FrameKind::Text || FakeServer::type_of(f.data) != "update_result") continue;
    nlohmann::json payload = nlohmann::json::parse(f.data)["payload"];
    if (payload["update_id"] == id && payload["status"] == "failed") out.push_back(std::move(payload));
  }
  return out;
}

// "vm%00.localhost" passes an allow-list of "localhost" when read whole,
// while the resolver and the TLS name stop at the NUL and reach "vm": the
// address is refused before any request, also as a redirect target.
TEST(WineHttpSafety, AnUpdateHostHoldingANulIsRefusedBeforeAnyRequest) {
  trust(shared_test_ca());
  FakeServer server({.tls = true});
  FakeServer other({.tls = true, .certificate = make_server_certificate(shared_test_ca(), "vm")});
  other.on_http("GET", "/file", [](const HttpRequest&) {
    return HttpResponse{.status = 200, .body = "MZ", .content_type = "application/octet-stream"};
  });
  const std::string nul_url = "https://vm%00.localhost:" + std::to_string(other.port()) + "/file";
  server.on_http("GET", "/redirect", [&](const HttpRequest&) {
    return HttpResponse{.status = 302, .body = "", .headers = {{"Location", nul_url}}};
  });
  auto agent = start_configured_agent(server);
  ASSERT_TRUE(server.wait_for_type("auth", 1, 90s)) << agent->output_so_far();

  struct Case {
    const char* id;
    std::string url;
  };
  const Case cases[] = {{"1a2b3c4d-0000-4000-8000-000000000001", nul_url},
                        {"1a2b3c4d-0000-4000-8000-000000000002", server.http_base() + "/redirect"}};
  for (const Case& c : cases) {
    const nlohmann::json frame = {{"type", "update"},
                                  {"payload",
                                   {{"update_id", c.id},
                                    {"target_version", "0.6.28"},
                                    {"download_url", c.url},
                                    {"checksum_sha256", std::string(64, '0')},
                                    {"force", false}}}};
    ASSERT_TRUE(server.send_text(frame.dump()));
    ASSERT_TRUE(server.wait_until([&](const auto& frames) { return !failed_updates(frames, c.id).empty(); }, 60s))
        << c.url << "\n" << agent->output_so_far();
    EXPECT_EQ(failed_updates(server.frames(), c.id)[0]["error"], "Failed to download binary") << c.url;
  }
  const ProcessResult r = agent->stop(SIGINT, 30s);
  EXPECT_TRUE(other.http_requests().empty()) << r.out;
  ASSERT_EQ(server.http_requests().size(), 1u) << r.out;
  EXPECT_EQ(server.http_requests()[0].path, "/redirect");
}

TEST(WineHttpSafety, AnEnrollmentRedirectedFromHttpsToHttpIsRefused) {
  trust(shared_test_ca());
  Enrolling machine;
  FakeServer plain;
  plain.on_http("GET", "/api/enroll", [](const HttpRequest&) { return HttpResponse{200, R"({"agent_key":"k"})"}; });
  plain.on_http("POST", "/api/enroll", [](const HttpRequest&) { return HttpResponse{200, R"({"agent_key":"k"})"}; });
  FakeServer server({.tls = true});
  server.on_http("POST", "/api/enroll", [&](const HttpRequest&) {
    return HttpResponse{.status = 302, .body = "", .headers = {{"Location", plain.http_base() + "/api/enroll"}}};
  });
  auto agent = machine.start(server.port());
  const std::string refused = "Enrollment attempt failed (retrying in 5s): HTTP request to " + server.http_base() +
                              "/api/enroll failed";
  const bool logged = agent->wait_for_output(refused, 90s);
  const ProcessResult r = agent->stop(SIGINT, 30s);
  EXPECT_TRUE(logged) << r.out << r.err;
  EXPECT_EQ(server.http_requests().size(), 1u);
  EXPECT_TRUE(plain.http_requests().empty());
}

// An enrollment server whose error body never ends: the agent reads at most
// its limit of it, and its memory stays near where it was.
TEST(WineHttpSafety, AnEndlessEnrollmentErrorBodyIsRefusedWithBoundedMemory) {
  trust(shared_test_ca());
  Enrolling machine;
  StreamingErrorServer server(shared_localhost_certificate(), 256ull * 1024 * 1024);
  std::atomic<int> agent_pid{-1};
  std::atomic<long> rss_at_request{-1};
  // The peak is measured from the request's arrival: what start-up took does
  // not count.
  server.on_request([&] {
    const int pid = agent_pid;
    if (pid <= 0 || rss_at_request >= 0) return;
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    rss_at_request = status_kb(pid, "VmRSS");
  });
  auto agent = machine.start(server.port());
  agent_pid = agent->pid();
  const std::string refused = "Enrollment attempt failed (retrying in 5s): Enrollment request to https://localhost:" +
                              std::to_string(server.port()) +
                              "/api/enroll returned 500 Internal Server Error: <unreadable body>";
  const bool logged = agent->wait_for_output(refused, 120s);
  const long peak = status_kb(agent->pid(), "VmHWM");
  const ProcessResult r = agent->stop(SIGINT, 30s);
  ASSERT_TRUE(logged) << r.out << r.err;
  ASSERT_GT(rss_at_request, 0);
  const long growth_kb = peak - rss_at_request;
  std::printf("enrollment error body: %llu bytes sent, agent RSS %ld kB at the request, peak %ld kB (+%ld kB)\n",
              static_cast<unsigned long long>(server.bytes_sent()), rss_at_request.load(), peak, growth_kb);
  EXPECT_LT(growth_kb, 16 * 1024);
  EXPECT_LT(server.bytes_sent(), 64ull * 1024 * 1024);
}

// A certificate of the Disallowed store is never trusted, even as a root of
// the ROOT store. The failed verification has the agent build the chain
// through the system and load the roots again: the connection is tried once
// more, and only once.
TEST(WineHttpSafety, ADisallowedCertificateIsNeverTrusted) {
  const TestCa ca = make_test_ca("Kestrum Disallowed Test CA");
  trust(ca);
  trust(ca, "Disallowed");
  struct Cleanup {
    std::string sha1;
    ~Cleanup() {
      for (const char* store : {"ROOT", "Disallowed"})
        run_wine_program({"reg", "delete",
                          std::string(R"(HKLM\SOFTWARE\Microsoft\SystemCertificates\)") + store + "\\Certificates\\" + sha1,
                          "/f"});
    }
  } cleanup{ca.sha1_hex};
  Enrolling machine;
  StreamingErrorServer server(make_server_certificate(ca), 0);
  auto agent = machine.start(server.port());
  const std::string refused = "Enrollment attempt failed (retrying in 5s): HTTP request to https://localhost:" +
                              std::to_string(server.port()) + "/api/enroll failed";
  const bool logged = agent->wait_for_output(refused, 90s);
  const int connections = server.connections();  // the next attempt is 5 s away
  const ProcessResult r = agent->stop(SIGINT, 30s);
  EXPECT_TRUE(logged) << r.out << r.err;
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(connections, 2);
}

}  // namespace
}  // namespace kestrum::test
