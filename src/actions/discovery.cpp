#include "actions/discovery.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "actions/ip_text.h"
#include "core/logging.h"
#include "platform/blocking.h"
#include "platform/utf8.h"

namespace kestrum::discovery {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kTarget = "kestrum_agent::discovery";

// Connection attempts to one target at a time.
constexpr std::size_t kHostPermits = 20;
constexpr std::uint32_t kMaxPermits = 200;
// More addresses than this in one prefix are not scanned (a /16 is the
// widest).
constexpr std::uint64_t kMaxSpan = 65'536;

// An unsigned decimal with an optional leading "+", within 32 bits.
std::optional<std::uint32_t> parse_prefix_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFF'FFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

platform::IpAddress platform_address(const Address& a) {
  platform::IpAddress ip;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), ip.bytes.begin());
  } else {
    ip.v6 = true;
    const auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), ip.bytes.begin());
  }
  return ip;
}

// A time-out too large for the clock is no time-out.
std::optional<milliseconds> deadline_of(std::uint64_t timeout_ms) {
  constexpr std::uint64_t kLargest = 100ull * 365 * 24 * 3600 * 1000;
  if (timeout_ms > kLargest) return std::nullopt;
  return milliseconds(static_cast<milliseconds::rep>(timeout_ms));
}

// The port is open when a connection is made within the time-out; it is
// closed again at once, nothing sent or read.
asio::awaitable<bool> probe_tcp_port(Address target, std::uint16_t port, std::optional<milliseconds> timeout) {
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  const asio::ip::tcp::endpoint endpoint(target, port);
  if (!timeout) {
    const auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  asio::steady_timer timer(executor, *timeout);
  const auto [order, connect_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(socket.async_connect(endpoint, asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return order[0] == 0 && !connect_ec;
}

// One of a target's connection permits: takes the next port until none is
// left. The workers share the target's strand.
asio::awaitable<void> port_worker(Address target, const std::vector<std::uint16_t>& ports,
                                  std::optional<milliseconds> timeout, std::size_t& next, std::vector<char>& open) {
  while (next < ports.size()) {
    const std::size_t i = next++;
    open[i] = co_await probe_tcp_port(target, ports[i], timeout) ? 1 : 0;
  }
}

// The look-ups of one probe and the lane they run on, shared by its targets.
struct LookupLane {
  LookupLane(Lookups l, std::uint32_t threads) : lookups(std::move(l)), lane(threads) {}
  Lookups lookups;
  platform::BlockingLane lane;
};

template <typename F>
asio::awaitable<std::optional<std::string>> look_up(const F& lookup, platform::BlockingLane& lane,
                                                    const Address& target) {
  if (!lookup) co_return std::nullopt;
  try {
    auto work = [lookup, target] { return lookup(target); };
    co_return co_await platform::run_blocking(lane, std::move(work));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

asio::awaitable<std::optional<protocol::DiscoveredDevice>> probe_discovery_host(
    Address target, std::shared_ptr<const std::vector<std::uint16_t>> shared_ports,
    std::optional<milliseconds> timeout, std::shared_ptr<LookupLane> lookups) {
  const std::vector<std::uint16_t>& ports = *shared_ports;
  std::vector<char> open(ports.size(), 0);
  std::size_t next = 0;
  const std::size_t workers = std::min(kHostPermits, ports.size());
  if (workers > 0) {
    const auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, port_worker(target, ports, timeout, next, open), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i)
      ops.push_back(asio::co_spawn(executor, port_worker(target, ports, timeout, next, open), asio::deferred));
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }
  std::vector<std::uint16_t> open_ports;
  for (std::size_t i = 0; i < ports.size(); ++i)
    if (open[i]) open_ports.push_back(ports[i]);
  if (open_ports.empty()) co_return std::nullopt;
  std::sort(open_ports.begin(), open_ports.end());

  protocol::DiscoveredDevice device;
  device.ip = address_text(target);
  device.mac = co_await look_up(lookups->lookups.mac, lookups->lane, target);
  device.hostname = co_await look_up(lookups->lookups.hostname, lookups->lane, target);
  device.os_hint = os_hint(open_ports);
  device.open_ports = std::move(open_ports);
  co_return device;
}

// What one target's task leaves for the scan.
struct Slot {
  std::optional<protocol::DiscoveredDevice> device;
  std::optional<std::string> failure;
  bool done = false;
};
using Finished = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Slot>)>;

asio::awaitable<void> target_task(Address target, std::shared_ptr<const HostProbe> probe,
                                  std::shared_ptr<Slot> slot, std::shared_ptr<Finished> finished) {
  try {
    slot->device = co_await (*probe)(target);
  } catch (const std::exception& e) {
    slot->failure = e.what();
  }
  // Room for every target in flight: this never fails while the scan waits,
  // and after the scan has let its targets go the result is simply dropped.
  finished->try_send(boost::system::error_code(), std::move(slot));
}

}  // namespace

TargetList::TargetList(const std::vector<std::string>& ranges, const std::vector<std::string>& exclusions) {
  for (const std::string& e : exclusions)
    if (auto a = parse_ip(e)) exclusions_.push_back(*a);
  std::sort(exclusions_.begin(), exclusions_.end());
  exclusions_.erase(std::unique(exclusions_.begin(), exclusions_.end()), exclusions_.end());

  for (const std::string& raw : ranges) {
    const std::string_view entry = platform::trim_unicode_space(raw);
    const std::size_t slash = entry.find('/');
    if (slash == std::string_view::npos) {
      if (auto a = parse_ip(entry); a && !excluded(*a)) {
        entries_.emplace_back(*a);
        ++size_;
      }
      continue;
    }
    if (entry.find('/', slash + 1) != std::string_view::npos) continue;
    const auto base = parse_ipv4(entry.substr(0, slash));
    const auto length = parse_prefix_length(entry.substr(slash + 1));
    if (!base || !length || *length > 32) continue;
    const std::uint32_t n = *length;
    const std::uint32_t mask = n == 0 ? 0 : ~std::uint32_t{0} << (32 - n);
    const std::uint32_t network = base->to_uint() & mask;
    const std::uint64_t first = n == 32 ? network : std::uint64_t{network} + 1;
    const std::uint64_t last = n == 32 ? network : std::uint64_t{network | ~mask} - 1;
    if (last < first || last - first >= kMaxSpan) continue;
    const Span span{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
    const auto lo = std::lower_bound(exclusions_.begin(), exclusions_.end(),
                                     Address(boost::asio::ip::address_v4(span.first)));
    const auto hi = std::upper_bound(exclusions_.begin(), exclusions_.end(),
                                     Address(boost::asio::ip::address_v4(span.last)));
    entries_.emplace_back(span);
    size_ += last - first + 1 - static_cast<std::uint64_t>(hi - lo);
  }
}

bool TargetList::excluded(const Address& a) const {
  return std::binary_search(exclusions_.begin(), exclusions_.end(), a);
}

bool TargetList::next(Address& out) {
  while (entry_ < entries_.size()) {
    if (const auto* single = std::get_if<Address>(&entries_[entry_])) {
      out = *single;
      ++entry_;
      return true;
    }
    const Span& span = std::get<Span>(entries_[entry_]);
    while (span.first + offset_ <= span.last) {
      const Address a(boost::asio::ip::address_v4(static_cast<std::uint32_t>(span.first + offset_)));
      ++offset_;
      if (!excluded(a)) {
        out = a;
        return true;
      }
    }
    ++entry_;
    offset_ = 0;
  }
  return false;
}

std::string os_hint(std::span<const std::uint16_t> open_ports) {
  const auto has = [&](std::uint16_t p) { return std::find(open_ports.begin(), open_ports.end(), p) != open_ports.end(); };
  if (has(135) || has(445) || has(3389)) return "windows";
  if (has(9100)) return "printer";
  if (has(22)) return "linux";
  if (has(161)) return "network";
  return "unknown";
}

std::optional<std::string> mac_in_table(const std::vector<platform::Neighbour>& table, const Address& address) {
  if (!address.is_v4()) return std::nullopt;
  const platform::IpAddress wanted = platform_address(address);
  for (const platform::Neighbour& n : table) {
    if (n.address.v6 || !std::equal(n.address.bytes.begin(), n.address.bytes.begin() + 4, wanted.bytes.begin()))
      continue;
    std::string mac;
    for (std::size_t i = 0; i < n.mac.size(); ++i) mac += fmt::format("{}{:02x}", i ? ":" : "", n.mac[i]);
    return mac;
  }
  return std::nullopt;
}

Lookups system_lookups() {
  Lookups l;
  l.mac = [](const Address& a) -> std::optional<std::string> {
    Result<std::vector<platform::Neighbour>> table = platform::ipv4_neighbours();
    if (!table) return std::nullopt;
    return mac_in_table(*table, a);
  };
  l.hostname = [](const Address& a) { return platform::reverse_name(platform_address(a)); };
  return l;
}

HostProbe tcp_host_probe(std::vector<std::uint16_t> ports, std::uint64_t timeout_ms, Lookups lookups,
                         std::uint32_t lookup_threads) {
  auto shared_ports = std::make_shared<const std::vector<std::uint16_t>>(std::move(ports));
  // Targets still in flight when the scan has stopped keep the lane alive.
  auto shared_lookups = std::make_shared<LookupLane>(std::move(lookups), lookup_threads);
  const std::optional<milliseconds> timeout = deadline_of(timeout_ms);
  return [shared_ports, shared_lookups, timeout](Address target) {
    return probe_discovery_host(target, shared_ports, timeout, shared_lookups);
  };
}

std::uint32_t scan_permits(const protocol::DiscoveryScanConfig& config) {
  return std::clamp<std::uint32_t>(config.concurrency, 1, kMaxPermits);
}

asio::awaitable<void> run_discovery_scan(protocol::Uuid scan_id, protocol::DiscoveryScanConfig config,
                                         transport::OutboundSender sender, HostProbe probe) {
  const auto started = std::chrono::steady_clock::now();
  const std::uint32_t permits = scan_permits(config);
  TargetList targets(config.ip_ranges, config.exclusions);
  logging::info(kTarget, "Discovery scan {}: {} IPs to probe across {} ports", scan_id.to_string(), targets.size(),
                config.ports.size());

  const auto executor = co_await asio::this_coro::executor;
  const auto shared_probe = std::make_shared<const HostProbe>(std::move(probe));
  const auto finished = std::make_shared<Finished>(executor, permits);

  // Targets start in list order, at most `permits` at a time; their results
  // leave strictly in that order from the head of the window.
  std::deque<std::shared_ptr<Slot>> window;
  std::uint32_t in_flight = 0;
  std::uint32_t found = 0;
  bool stopped = false;
  Address target;
  for (;;) {
    while (in_flight < permits && window.size() < permits + kResultWindow && targets.next(target)) {
      auto slot = std::make_shared<Slot>();
      window.push_back(slot);
      ++in_flight;
      asio::co_spawn(asio::make_strand(executor),
                     target_task(target, shared_probe, std::move(slot), finished), asio::detached);
    }
    while (!window.empty() && window.front()->done) {
      const std::shared_ptr<Slot> slot = std::move(window.front());
      window.pop_front();
      if (slot->failure) {
        logging::debug(kTarget, "Discovery task error: {}", *slot->failure);
        continue;
      }
      if (!slot->device) continue;
      ++found;
      protocol::DiscoveryResultPayload result{scan_id, std::move(*slot->device)};
      protocol::AgentMessage message = protocol::AgentMessage::DiscoveryResult{std::move(result)};
      if (!co_await sender.push(std::move(message))) {
        logging::warn(kTarget, "Discovery result channel closed early");
        stopped = true;
        break;
      }
    }
    if (stopped || window.empty()) break;
    std::shared_ptr<Slot> done = co_await finished->async_receive(asio::use_awaitable);
    done->done = true;
    --in_flight;
  }

  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  logging::info(kTarget, "Discovery scan {} complete: {} devices in {}ms", scan_id.to_string(), found, duration_ms);
  protocol::DiscoveryCompletePayload complete{scan_id, static_cast<std::int32_t>(found), duration_ms};
  protocol::AgentMessage message = protocol::AgentMessage::DiscoveryComplete{complete};
  co_await sender.push(std::move(message));
}

asio::awaitable<void> run_discovery_scan(protocol::Uuid scan_id, protocol::DiscoveryScanConfig config,
                                         transport::OutboundSender sender) {
  HostProbe probe = tcp_host_probe(config.ports, config.timeout_ms, system_lookups(), scan_permits(config));
  co_await run_discovery_scan(scan_id, std::move(config), std::move(sender), std::move(probe));
}

}  // namespace kestrum::discovery
