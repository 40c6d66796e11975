// Network discovery: address text, target lists, hints, the neighbour-table
// match, and scans over loopback listeners.
#include "actions/discovery.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "actions/ip_text.h"
#include "platform/blocking.h"
#include "core/runtime.h"
#include "log_capture.h"
#include "outbound_messages.h"

namespace kestrum::discovery {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// parse_ip accepts only exact address text: no leading zeros, signs, hex, spaces, brackets, zones
// or prefixes. address_text writes IPv6 in lower case without leading zeros and compresses the
// longest run of two or more zero groups, taking the first run on a tie: 2001:db8:0:0:1:0:0:1
// gives 2001:db8::1:0:0:1, while in 2001:0:0:1:0:0:0:1 the later three-group run wins. A single
// zero group stays, as in 1:2:3:4:5:6:7:0. Only an IPv4-mapped address keeps a dotted tail; other
// embedded IPv4 becomes two hex groups.
TEST(IpText, StrictParsersAndCanonicalText) {
  // input, canonical text or "" when the text is not an address
  const std::pair<std::string, std::string> cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.0.1", "10.0.0.1"},
      {"01.2.3.4", ""},
      {"1.2.3.00", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"256.0.0.1", ""},
      {"1..2.3", ""},
      {"1.2.3.4 ", ""},
      {" 1.2.3.4", ""},
      {"+1.2.3.4", ""},
      {"0x1.2.3.4", ""},
      {"1.2.3.4/32", ""},
      {"1234.1.1.1", ""},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"fe80::1", "fe80::1"},
      {"FE80::ABCD", "fe80::abcd"},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:201", "::ffff:192.0.2.1"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"::1.2.3.4", "::102:304"},
      {"", ""},
      {":", ""},
      {":::", ""},
      {"1:::2", ""},
      {"1::2::3", ""},
      {":1::", ""},
      {"1::2:", ""},
      {"12345::", ""},
      {"g::1", ""},
      {"1:2:3:4:5:6:7", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7:8::", ""},
      {"1::2:3:4:5:6:7:8", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"::1.2.3", ""},
      {"::1.2.3.04", ""},
      {"1.2.3.4::", ""},
      {"::1.2.3.4:1", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"fe80::/64", ""},
  };
  for (const auto& [text, canonical] : cases) {
    const auto parsed = parse_ip(text);
    if (canonical.empty()) {
      EXPECT_FALSE(parsed) << text;
    } else {
      ASSERT_TRUE(parsed) << text;
      EXPECT_EQ(address_text(*parsed), canonical) << text;
    }
  }
}

// Takes the list by value and calls next until it reports no more, so the list passed in is used
// up.
std::vector<std::string> all_of(TargetList list) {
  std::vector<std::string> out;
  Address a;
  while (list.next(a)) out.push_back(address_text(a));
  return out;
}

TEST(TargetList, ExpansionExclusionsAndWhatIsPassedOver) {
  struct Case {
    std::vector<std::string> ranges;
    std::vector<std::string> exclusions;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {{"10.0.0.5/32"}, {}, {"10.0.0.5"}},
      {{"10.0.0.4/31"}, {}, {}},
      {{"10.0.0.0/30", "10.0.0.1"}, {}, {"10.0.0.1", "10.0.0.2", "10.0.0.1"}},
      {{"10.0.0.1", "10.0.0.0/30"}, {}, {"10.0.0.1", "10.0.0.1", "10.0.0.2"}},
      {{"10.0.0.0/+30"}, {}, {"10.0.0.1", "10.0.0.2"}},
      {{"10.0.0.0/29"}, {"10.0.0.5"}, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.6"}},
      {{"10.0.0.0/30"}, {"10.0.0.0/29", " 10.0.0.1", "host", "10.0.0.1 "}, {"10.0.0.1", "10.0.0.2"}},
      {{"10.0.0.0/30"}, {"10.0.0.2", "10.0.0.2", "::ffff:10.0.0.1"}, {"10.0.0.1"}},
      {{" 10.0.0.1\t", "\xE2\x80\x83" "10.0.0.9"}, {}, {"10.0.0.1", "10.0.0.9"}},
      {{"fe80::1", "FE80:0::2"}, {"fe80::2"}, {"fe80::1"}},
      {{"fe80::/64", "host.example", "10.0.0.0/33", "10.0.0.0/24/8", "10.0.0.0/", "/24", "10.0.0.0/-1",
        "10.0.0.0 /30", "10.0.0.0/ 30", "10.0.0.0/15", "0.0.0.0/0", "10.0.0.0/4294967296", "10.0.0.0/+", "010.0.0.0/30"},
       {},
       {}},
  };
  for (const Case& c : cases) {
    TargetList list(c.ranges, c.exclusions);
    // size() matches what next() then yields, and is counted before any target is taken.
    EXPECT_EQ(list.size(), c.targets.size()) << c.ranges[0];
    EXPECT_EQ(all_of(std::move(list)), c.targets) << c.ranges[0];
  }
  // Both give the same 254 hosts.
  for (const std::string r : {"10.0.0.0/24", "10.0.0.77/24"}) {
    const auto t = all_of(TargetList({r}, {}));
    ASSERT_EQ(t.size(), 254u);
    EXPECT_EQ(t.front(), "10.0.0.1");
    EXPECT_EQ(t.back(), "10.0.0.254");
  }
  TargetList sixteen({"10.0.0.0/16"}, {"10.0.0.1", "10.0.255.254", "10.1.0.1"});
  EXPECT_EQ(sixteen.size(), 65'532u);
  EXPECT_EQ(all_of(std::move(sixteen)).size(), 65'532u);
}

TEST(DiscoveryHints, FirstRuleThatHolds) {
  // The cases fix the order of the rules: a windows port wins over both 9100 and 22, and 22 with
  // 161 is linux while 161 alone is network.
  const std::pair<std::vector<std::uint16_t>, std::string> cases[] = {
      {{22, 161}, "linux"},   {{161}, "network"},     {{22, 9100}, "printer"}, {{3389, 9100}, "windows"},
      {{135}, "windows"},     {{445, 22}, "windows"}, {{80, 443}, "unknown"},
  };
  for (const auto& [ports, hint] : cases) EXPECT_EQ(os_hint(ports), hint);
}

TEST(DiscoveryMac, ExactAddressOfTheNeighbourTable) {
  // The table is not in address order, so a match cannot depend on position; MACs come out in
  // lower-case colon form.
  const auto v4 = [](int last) { return platform::IpAddress::v4_of(192, 168, 1, static_cast<std::uint8_t>(last)); };
  const std::vector<platform::Neighbour> table{
      {v4(15), {0x02, 0x00, 0x00, 0x00, 0x00, 0x15}},
      {v4(10), {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x10}},
      {v4(1), {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
  };
  EXPECT_EQ(mac_in_table(table, *parse_ip("192.168.1.1")), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(mac_in_table(table, *parse_ip("192.168.1.10")), "00:1a:2b:3c:4d:10");
  EXPECT_EQ(mac_in_table(table, *parse_ip("192.168.1.100")), std::nullopt);
  // Without the .1 entry nothing is returned, not the nearest entry.
  EXPECT_EQ(mac_in_table({table[0], table[1]}, *parse_ip("192.168.1.1")), std::nullopt);
  // Only the same address family matches: the IPv4-mapped form of .1 does not find the IPv4 entry.
  EXPECT_EQ(mac_in_table(table, *parse_ip("::ffff:192.168.1.1")), std::nullopt);
  EXPECT_EQ(mac_in_table(table, *parse_ip("fe80::1")), std::nullopt);
}

// TCP listeners on loopback addresses, counting the connections made.
class Listeners {
 public:
  // thread_ is the last member, so context_ and the work guard exist before the thread starts
  // running the context.
  Listeners() : thread_([this] { context_.run(); }) {}
  ~Listeners() {
    // Dropping the guard and then stopping the context lets run() return, so the join does not
    // hang.
    work_.reset();
    context_.stop();
    thread_.join();
  }
  // Listens on address:port (0: any free port); returns the port.
  std::uint16_t listen(const std::string& address, std::uint16_t port) {
    // The acceptor is shared with its accept handler, which keeps it alive between connections.
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(context_);
    const asio::ip::tcp::endpoint ep(asio::ip::make_address(address), port);
    acceptor->open(ep.protocol());
    acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true));
    boost::system::error_code ec;
    acceptor->bind(ep, ec);
    // A bind failure, such as a fixed port already taken, throws with the address and port.
    if (ec) throw std::runtime_error("bind " + address + ":" + std::to_string(port) + ": " + ec.message());
    acceptor->listen();
    accept(acceptor);
    // With port 0 the system picks a free port, and local_endpoint tells which one.
    return acceptor->local_endpoint().port();
  }
  // Listens on one free port at <prefix>.1 to <prefix>.<count>; returns it.
  std::uint16_t listen_on_each(const std::string& prefix, int count) {
    // The first address gets a free port and the rest bind the same one, so a single port list
    // reaches every host.
    const std::uint16_t port = listen(prefix + ".1", 0);
    for (int i = 2; i <= count; ++i) listen(prefix + "." + std::to_string(i), port);
    return port;
  }
  int accepted() const { return accepted_; }

 private:
  void accept(std::shared_ptr<asio::ip::tcp::acceptor> a) {
    // Each accepted connection is counted and its socket dropped at once, then the next accept is
    // armed; an error ends the chain.
    a->async_accept([this, a](boost::system::error_code ec, asio::ip::tcp::socket) {
      if (ec) return;
      ++accepted_;
      accept(a);
    });
  }
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{context_.get_executor()};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Runs one scan with a fixed id, which the complete message must echo.
asio::awaitable<int> scan(protocol::DiscoveryScanConfig config, transport::OutboundSender sender, HostProbe probe) {
  co_await run_discovery_scan(protocol::Uuid::parse("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d").value(),
                              std::move(config), std::move(sender), std::move(probe));
  co_return 0;
}

struct Sent {
  std::vector<protocol::DiscoveredDevice> devices;
  std::optional<protocol::DiscoveryCompletePayload> complete;
};

// Takes every queued message, collecting discovery results in send order and keeping the complete
// message.
Sent drain(transport::OutboundQueue& queue) {
  Sent sent;
  while (auto m = test::pop_message(queue)) {
    if (auto* r = std::get_if<protocol::AgentMessage::DiscoveryResult>(&m->value)) sent.devices.push_back(r->payload.device);
    if (auto* c = std::get_if<protocol::AgentMessage::DiscoveryComplete>(&m->value)) sent.complete = c->payload;
  }
  return sent;
}

Lookups fake_lookups() {
  Lookups l;
  l.mac = [](const Address& a) -> std::optional<std::string> {
    if (address_text(a) == "127.1.0.1") return "00:11:22:33:44:55";
    return std::nullopt;
  };
  l.hostname = [](const Address& a) -> std::optional<std::string> {
    if (address_text(a) == "127.1.0.2") return "two.test";
    return std::nullopt;
  };
  return l;
}

TEST(DiscoveryScan, LoopbackListenersInTargetOrder) {
  Listeners l;
  // .1, .3 and .5 listen on a free port p; .2 listens on 3389, and .6 on both 9100 and p.
  const std::uint16_t p = l.listen("127.1.0.1", 0);
  l.listen("127.1.0.3", p);
  l.listen("127.1.0.5", p);
  l.listen("127.1.0.2", 3389);
  l.listen("127.1.0.6", 9100);
  l.listen("127.1.0.6", p);

  Runtime runtime(4);
  // Concurrency 0 and 1000 must give the same results in the same order.
  for (const std::uint32_t concurrency : {0u, 1000u}) {
    auto queue = std::make_shared<transport::OutboundQueue>(1000);
    protocol::DiscoveryScanConfig config;
    config.ip_ranges = {"127.1.0.0/29", "127.1.0.3", "::1"};
    config.exclusions = {"127.1.0.5", " 127.1.0.2"};
    // p is listed twice and so appears twice in open_ports. Ports are reported in ascending order,
    // which is why .6's list depends on whether p is below 9100.
    config.ports = {9100, p, 3389, p};
    config.timeout_ms = 2000;
    config.concurrency = concurrency;
    HostProbe probe = tcp_host_probe(config.ports, config.timeout_ms, fake_lookups(), scan_permits(config));
    runtime.block_on(scan(config, transport::OutboundSender(queue), std::move(probe)));
    const Sent sent = drain(*queue);

    std::vector<std::pair<std::string, std::vector<std::uint16_t>>> got;
    for (const auto& d : sent.devices) got.emplace_back(d.ip, d.open_ports);
    // Neither .4 nor ::1 is reported, and the repeated .3 is reported again in its place at the
    // end.
    const std::vector<std::pair<std::string, std::vector<std::uint16_t>>> expected{
        {"127.1.0.1", {p, p}}, {"127.1.0.2", {3389}}, {"127.1.0.3", {p, p}},
        {"127.1.0.6", p < 9100 ? std::vector<std::uint16_t>{p, p, 9100} : std::vector<std::uint16_t>{9100, p, p}},
        {"127.1.0.3", {p, p}}};
    EXPECT_EQ(got, expected);
    ASSERT_EQ(sent.devices.size(), 5u);
    EXPECT_EQ(sent.devices[0].mac, "00:11:22:33:44:55");
    EXPECT_EQ(sent.devices[0].hostname, std::nullopt);
    EXPECT_EQ(sent.devices[1].hostname, "two.test");
    // .1 with only p gives unknown, .2 with 3389 gives windows, and .6 with 9100 gives printer.
    EXPECT_EQ(sent.devices[0].os_hint, "unknown");
    EXPECT_EQ(sent.devices[1].os_hint, "windows");
    EXPECT_EQ(sent.devices[3].os_hint, "printer");
    ASSERT_TRUE(sent.complete);
    EXPECT_EQ(sent.complete->total_found, 5);
    EXPECT_EQ(sent.complete->scan_id.to_string(), "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
  }
}

TEST(DiscoveryScan, TheSystemNamesLocalhostAndEmptyPortListsFindNothing) {
  Listeners l;
  const std::uint16_t p = l.listen("127.0.0.1", 0);
  Runtime runtime(2);
  for (const bool with_ports : {true, false}) {
    auto queue = std::make_shared<transport::OutboundQueue>(10);
    protocol::DiscoveryScanConfig config;
    config.ip_ranges = {"127.0.0.1"};
    if (with_ports) config.ports = {p};
    config.timeout_ms = 2000;
    config.concurrency = 5;
    // Only 127.0.0.1 is asked for: its name comes from the hosts file.
    Lookups lookups = system_lookups();
    std::atomic<int> looked_up{0};
    Lookups counted;
    // Wraps the system lookups so that every call is counted.
    counted.mac = [&](const Address& a) { ++looked_up; return lookups.mac(a); };
    counted.hostname = [&](const Address& a) { ++looked_up; return lookups.hostname(a); };
    runtime.block_on(scan(config, transport::OutboundSender(queue), tcp_host_probe(config.ports, 2000, counted, 5)));
    const Sent sent = drain(*queue);
    ASSERT_TRUE(sent.complete);
    if (with_ports) {
      ASSERT_EQ(sent.devices.size(), 1u);
      EXPECT_EQ(sent.devices[0].hostname, "localhost");
      EXPECT_EQ(sent.devices[0].mac, std::nullopt);
      // One MAC lookup and one name lookup for the single device found; with no ports, nothing is
      // found and nothing is looked up.
      EXPECT_EQ(looked_up, 2);
    } else {
      EXPECT_TRUE(sent.devices.empty());
      EXPECT_EQ(sent.complete->total_found, 0);
      EXPECT_EQ(looked_up, 0);
    }
  }
}

// A probe that takes its time, to watch how many targets are in flight and
// in which order results leave. The first probes wait until `hold_until`
// have started (or a generous while has passed), so that a loaded machine
// cannot finish them before the last permit is taken.
struct SlowProbe {
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  std::atomic<int> started{0};
  int hold_until = 0;
  HostProbe probe() {
    return [this](Address a) -> asio::awaitable<std::optional<protocol::DiscoveredDevice>> {
      ++started;
      const int now = ++in_flight;
      // Raises peak to now unless it is already at least now; compare_exchange_weak reloads seen
      // on failure, so the loop stops once peak is at least now.
      for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      asio::steady_timer hold(co_await asio::this_coro::executor);
      // Waits in 1 ms steps until hold_until probes have started, giving up after 5000 steps.
      for (int waited_ms = 0; started < hold_until && waited_ms < 5000; ++waited_ms) {
        hold.expires_after(std::chrono::milliseconds(1));
        co_await hold.async_wait(asio::use_awaitable);
      }
      // The last octet sets a delay of 5 to 27 ms: .3 waits 5 + 21 = 26 ms and .4 waits 5 + 28 %
      // 23 = 10 ms, so later targets often finish first and the result order must come from the
      // scan.
      const auto last = a.to_v4().to_bytes()[3];
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5 + (last * 7) % 23));
      co_await t.async_wait(asio::use_awaitable);
      --in_flight;
      protocol::DiscoveredDevice d;
      d.ip = address_text(a);
      d.open_ports = {1};
      co_return d;
    };
  }
};

TEST(DiscoveryScan, PermitsAreClampedAndResultsKeepTargetOrder) {
  Runtime runtime(4);
  // Each requested concurrency and the peak it must reach: 0 runs one at a time, and 1000 is held
  // to 200.
  const std::pair<std::uint32_t, int> cases[] = {{0, 1}, {1, 1}, {7, 7}, {1000, 200}};
  for (const auto& [concurrency, peak] : cases) {
    SlowProbe slow;
    slow.hold_until = peak;
    auto queue = std::make_shared<transport::OutboundQueue>(2000);
    protocol::DiscoveryScanConfig config;
    // A large concurrency needs more targets than permits: a /22 gives 1022 hosts, a /27 gives 30.
    config.ip_ranges = {concurrency >= 200 ? "10.9.0.0/22" : "10.9.0.0/27"};
    config.concurrency = concurrency;
    runtime.block_on(scan(config, transport::OutboundSender(queue), slow.probe()));
    const Sent sent = drain(*queue);
    // A peak equal to the expected value shows both that the limit holds and that it is reached,
    // since the first probes wait until that many have started.
    EXPECT_EQ(slow.peak, peak) << concurrency;
    const auto expected = all_of(TargetList(config.ip_ranges, {}));
    std::vector<std::string> got;
    for (const auto& d : sent.devices) got.push_back(d.ip);
    // Results leave in target order, even though the probes finish out of order.
    EXPECT_EQ(got, expected) << concurrency;
    ASSERT_TRUE(sent.complete);
    EXPECT_EQ(sent.complete->total_found, static_cast<std::int32_t>(expected.size()));
    // Every probe waits at least 5 ms, and the scan's duration covers them.
    EXPECT_GE(sent.complete->duration_ms, 5u);
  }
}

TEST(DiscoveryScan, ADroppedSessionStopsTheScanWithOneWarning) {
  Listeners l;
  const std::uint16_t p = l.listen_on_each("127.1.2", 40);
  Runtime runtime(4);
  test::LogCapture log;
  // Room for one message, which nobody takes: the second result waits, and
  // the session then goes away.
  auto queue = std::make_shared<transport::OutboundQueue>(1);
  protocol::DiscoveryScanConfig config;
  config.ip_ranges = {"127.1.2.0/26"};
  config.ports = {p};
  config.timeout_ms = 2000;
  // One probe at a time, so the accepted count tells how many hosts have been probed.
  config.concurrency = 1;
  auto done = std::async(std::launch::async, [&] {
    return runtime.block_on(scan(config, transport::OutboundSender(queue), tcp_host_probe(config.ports, 2000, {}, 1)));
  });
  // Waits up to 5 s for two connections, then 100 ms more before closing the queue as the session
  // ending.
  for (int i = 0; i < 500 && l.accepted() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  queue->close();
  // The scan must end within 10 s of the close.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
  std::this_thread::sleep_for(300ms);
  const int after = l.accepted();
  std::this_thread::sleep_for(300ms);
  // No connection is made after the scan returned, so probing has stopped.
  EXPECT_EQ(l.accepted(), after);
  // At most one more host was probed after the second.
  EXPECT_LE(after, 3);
  log.finish();
  int warnings = 0;
  // The closed channel is warned about exactly once, however many results could not be sent.
  for (const std::string& line : log.of("kestrum_agent::discovery"))
    if (line == "WARN Discovery result channel closed early") ++warnings;
  EXPECT_EQ(warnings, 1);
  // The completion line still counts the two devices found.
  EXPECT_TRUE(log.contains("complete: 2 devices in"));
}

TEST(DiscoveryScan, LookupsThatHangLeaveTheSharedBlockingPoolToOrdinaryWork) {
  Listeners l;
  const std::uint16_t p = l.listen_on_each("127.1.3", 8);
  Runtime runtime(4);

  // A resolver that answers nobody until the test is done with it.
  std::mutex mutex;
  std::condition_variable answer;
  bool answering = false;
  std::atomic<int> waiting{0};
  Lookups hanging;
  // Only the name lookup is given; each call counts itself and blocks until release() sets
  // answering.
  hanging.hostname = [&](const Address&) -> std::optional<std::string> {
    ++waiting;
    std::unique_lock hold(mutex);
    answer.wait(hold, [&] { return answering; });
    return std::nullopt;
  };
  const auto release = [&] {
    std::lock_guard hold(mutex);
    answering = true;
    answer.notify_all();
  };

  auto queue = std::make_shared<transport::OutboundQueue>(100);
  protocol::DiscoveryScanConfig config;
  // The /29 gives .1 to .6, and .7 and .8 are added, so all eight listeners are found.
  config.ip_ranges = {"127.1.3.0/29", "127.1.3.7", "127.1.3.8"};
  config.ports = {p};
  config.timeout_ms = 2000;
  config.concurrency = 8;
  auto scanned = std::async(std::launch::async, [&] {
    HostProbe probe = tcp_host_probe(config.ports, config.timeout_ms, hanging, scan_permits(config));
    return runtime.block_on(scan(config, transport::OutboundSender(queue), std::move(probe)));
  });
  // Every device found waits in its look-up, more of them than the shared
  // pool has threads.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (waiting < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waiting, 8);

  // A registry query, a service call: answered while the look-ups still hang.
  auto ordinary = std::async(std::launch::async, [&] {
    // run_blocking on the same runtime, from another thread, while the eight lookups still block.
    return runtime.block_on(platform::run_blocking([] { return 42; }));
  });
  const bool answered = ordinary.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "ordinary blocking work queued behind the look-ups";
  EXPECT_EQ(waiting, 8);
  // Released whatever the outcome, before the scan is awaited; get() is called only when the
  // future is ready, so a stuck call cannot hang the test.
  release();
  if (answered) EXPECT_EQ(ordinary.get(), 42);
  ASSERT_EQ(scanned.wait_for(30s), std::future_status::ready);
  const Sent sent = drain(*queue);
  ASSERT_EQ(sent.devices.size(), 8u);
  // The blocked lookup answered nothing, so the last device has no name.
  EXPECT_EQ(sent.devices[7].hostname, std::nullopt);
}

}  // namespace
}  // namespace kestrum::discovery
