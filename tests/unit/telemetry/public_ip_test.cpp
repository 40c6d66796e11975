/*
 * Tests which texts pass as a bare IP address, and the lookup that asks a list of services in turn
 * over HTTP for the host's public address. The fixture serves three paths from a FakeServer whose
 * handlers return whatever response the members hold when the request arrives, so cases can swap
 * answers between lookups. Options give a 500 ms request limit and a hand-moved steady clock, and
 * a lookup's result, found or not, is reused until 300 s have passed on that clock.
 */
#include "telemetry/public_ip.h"

#include <gtest/gtest.h>

#include "entry/runtime.h"
#include "fake_server.h"
#include "stalled_service.h"

namespace kestrum::metrics {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::HttpResponse;

TEST(PublicIp, WhatCountsAsAnAddress) {
  // Leading zeros in an IPv4 octet, surrounding space, a zone suffix, brackets and trailing text
  // are all refused, while uppercase IPv6 hex is accepted.
  const std::pair<const char*, bool> cases[] = {
      {"203.0.113.7", true},    {"0.0.0.0", true},          {"2001:db8::7", true},
      {"::ffff:192.0.2.1", true}, {"2001:DB8::A", true},    {"256.1.1.1", false},
      {"1.2.3", false},         {"1.2.3.4.5", false},       {"01234.1.1.1", false},
      {" 1.2.3.4", false},      {"fe80::1%eth0", false},    {"[::1]", false},
      {"<html>1.2.3.4</html>", false}, {"", false},         {"1.2.3.4x", false},
      {"2001:db8:::1", false},  {"010.001.002.003", false}, {"10.0.0.01", false},
      {"100.10.0.200", true},
  };
  for (const auto& [text, address] : cases) EXPECT_EQ(is_ip_address(text), address) << text;
}

class PublicIpLookupTest : public ::testing::Test {
 protected:
  PublicIpLookupTest() {
    // Each handler reads the member when the request arrives, not a copy made here.
    server_.on_http("GET", "/first", [this](const test::HttpRequest&) { return first_; });
    server_.on_http("GET", "/ip", [this](const test::HttpRequest&) { return second_; });
    server_.on_http("GET", "/third", [this](const test::HttpRequest&) { return third_; });
  }
  PublicIpOptions options(std::vector<std::string> services) {
    PublicIpOptions o;
    o.services = std::move(services);
    o.request_timeout = 500ms;
    o.now = [this] { return clock_; };
    return o;
  }
  std::vector<std::string> three() const {
    return {server_.http_base() + "/first", server_.http_base() + "/ip", server_.http_base() + "/third"};
  }
  std::optional<std::string> get(PublicIpLookup& lookup) { return runtime_.block_on(lookup.get()); }
  std::vector<std::string> asked() const {
    std::vector<std::string> paths;
    for (const test::HttpRequest& r : server_.http_requests()) paths.push_back(r.path);
    return paths;
  }

  FakeServer server_;
  HttpResponse first_{500, "busy", "text/plain"};
  HttpResponse second_{200, "<html>Your address is 198.51.100.2</html>", "text/html"};
  HttpResponse third_{200, "203.0.113.7\n", "text/plain"};
  std::chrono::steady_clock::time_point clock_{};
  Runtime runtime_{1};
};

// A service counts only with status 200 and a body that is an address once surrounding whitespace
// is trimmed. A page that merely contains one does not count, nor does an address sent with 302 or
// 503.
TEST_F(PublicIpLookupTest, ServicesInOrderUntilOneGivesAnAddress) {
  struct Case {
    HttpResponse first, second, third;
    std::optional<std::string> address;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {{200, " 192.0.2.9\r\n"}, {}, {}, "192.0.2.9", {"/first"}},
      {{404, "nope"}, {200, "2001:db8::9\n"}, {}, "2001:db8::9", {"/first", "/ip"}},
      {{500, ""}, {200, "<html>198.51.100.2</html>"}, {200, "203.0.113.7\n"}, "203.0.113.7",
       {"/first", "/ip", "/third"}},
      // An answer over 4 KiB is not an address, however it ends.
      {{200, std::string(5000, ' ') + "192.0.2.1"}, {302, ""}, {503, "203.0.113.7"}, std::nullopt,
       {"/first", "/ip", "/third"}},
  };
  for (const Case& c : cases) {
    first_ = c.first;
    second_ = c.second;
    third_ = c.third;
    // Only requests made during this case are compared, counted from this point.
    const std::size_t before = server_.http_requests().size();
    PublicIpLookup lookup(options(three()));
    EXPECT_EQ(get(lookup), c.address);
    const std::vector<std::string> all = asked();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.asked);
  }
}

// At 299'999 ms the cached absence still holds with no new requests; at exactly 300'000 ms all
// three services are asked again (6 requests in all), and the new answer is then held through
// another 299 s.
TEST_F(PublicIpLookupTest, KeptForLessThanTheLifetimeAlsoWhenNothingWasFound) {
  first_ = {500, ""};
  second_ = {500, ""};
  third_ = {500, ""};
  PublicIpLookup lookup(options(three()));
  EXPECT_EQ(get(lookup), std::nullopt);
  EXPECT_EQ(server_.http_requests().size(), 3u);

  third_ = {200, "203.0.113.7"};
  clock_ += 299'999ms;
  EXPECT_EQ(get(lookup), std::nullopt);  // the absent result is kept
  EXPECT_EQ(server_.http_requests().size(), 3u);

  clock_ += 1ms;  // 300 s after the lookup
  EXPECT_EQ(get(lookup), "203.0.113.7");
  EXPECT_EQ(server_.http_requests().size(), 6u);

  third_ = {200, "192.0.2.1"};
  clock_ += 299s;
  EXPECT_EQ(get(lookup), "203.0.113.7");
  EXPECT_EQ(server_.http_requests().size(), 6u);
}

// The stalled service is abandoned after the 500 ms request limit, and the next one answers.
TEST_F(PublicIpLookupTest, AStalledServiceTimesOutAndTheNextAnswers) {
  test::StalledService stalled;
  PublicIpLookup lookup(options({stalled.url(), server_.http_base() + "/third"}));
  EXPECT_EQ(get(lookup), "203.0.113.7");
}

}  // namespace
}  // namespace kestrum::metrics
