// Network discovery scans: probe addresses for open TCP ports and report each
// that answers, with its MAC address, its name and a guess of its kind.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "platform/neighbours.h"
#include "protocol/server_message.h"
#include "protocol/uuid.h"
#include "session/outbound.h"

namespace kestrum::discovery {

using Address = boost::asio::ip::address;

// The addresses of a scan in order, expanded as they are taken, so that a
// /16 never sits in memory as a list.
class TargetList {
 public:
  // Entries of `ranges` that are neither an address nor an IPv4 prefix of
  // /16 to /32, and `exclusions` that are not an address, are passed over.
  TargetList(const std::vector<std::string>& ranges, const std::vector<std::string>& exclusions);

  // How many addresses next() will give in all.
  std::uint64_t size() const { return size_; }
  // The next address; false at the end.
  bool next(Address& out);

 private:
  struct Span {
    std::uint32_t first;
    std::uint32_t last;
  };
  bool excluded(const Address& a) const;

  std::vector<Address> exclusions_;  // sorted, distinct
  std::vector<std::variant<Address, Span>> entries_;
  std::uint64_t size_ = 0;
  std::size_t entry_ = 0;
  std::uint64_t offset_ = 0;
};

// "windows", "printer", "linux", "network" or "unknown" by the open ports.
std::string os_hint(std::span<const std::uint16_t> open_ports);

// The MAC of exactly this address in the neighbour table, as `arp -a` shows
// it with colons ("00:1a:2b:3c:4d:5e"); nothing for IPv6.
std::optional<std::string> mac_in_table(const std::vector<platform::Neighbour>& table, const Address& address);

// The blocking look-ups made for a device found. They wait on the network
// (a resolver that does not answer holds one for seconds), so they run on a
// lane of the scan's own, never on the shared blocking pool.
struct Lookups {
  std::function<std::optional<std::string>(const Address&)> mac;
  std::function<std::optional<std::string>(const Address&)> hostname;
};
// The neighbour table and the system's resolver.
Lookups system_lookups();

// Probes one target: a device when it answers on a port, else nothing.
using HostProbe = std::function<boost::asio::awaitable<std::optional<protocol::DiscoveredDevice>>(Address)>;
// TCP connections to each of `ports` (at most 20 at a time) within the
// time-out; for a target with an open port, its MAC, name and kind. At most
// `lookup_threads` look-ups run at a time (the scan's permits).
HostProbe tcp_host_probe(std::vector<std::uint16_t> ports, std::uint64_t timeout_ms, Lookups lookups,
                         std::uint32_t lookup_threads);

// How many targets a scan probes at a time: min(max(concurrency, 1), 200).
std::uint32_t scan_permits(const protocol::DiscoveryScanConfig& config);

// At most this many finished results wait behind a slow target before no
// new target is started.
inline constexpr std::size_t kResultWindow = 1024;

// Pushes one discovery_result per device found, in target order, then
// discovery_complete. At most scan_permits targets are probed at a time;
// once a push fails no new target is probed.
boost::asio::awaitable<void> run_discovery_scan(protocol::Uuid scan_id, protocol::DiscoveryScanConfig config,
                                                transport::OutboundSender sender, HostProbe probe);
// With tcp_host_probe and the system's look-ups.
boost::asio::awaitable<void> run_discovery_scan(protocol::Uuid scan_id, protocol::DiscoveryScanConfig config,
                                                transport::OutboundSender sender);

}  // namespace kestrum::discovery
