/*
 * Enumerates network interfaces through getifaddrs and reports their IP addresses, link-layer
 * hardware addresses and IPv4 netmasks. Each listing takes its own snapshot, held by IfAddrs so
 * the list is freed on every return path. address_of turns IPv4 and IPv6 socket addresses into
 * IpAddress and rejects other families. Hardware entries are filtered further by per-interface
 * values read from /sys/class/net.
 */
#include "platform/net_interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <string>

namespace kestrum::platform {

namespace {

struct IfAddrs {
  ifaddrs* list = nullptr;
  ~IfAddrs() {
    if (list != nullptr) ::freeifaddrs(list);
  }
};

std::optional<IpAddress> address_of(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IpAddress ip;
  if (sa->sa_family == AF_INET) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::optional<std::string> sys_value(const std::string& name, const char* file) {
  std::ifstream in("/sys/class/net/" + name + "/" + file);
  std::string value;
  if (!(in >> value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::vector<AdapterAddress>> list_adapter_addresses() {
  IfAddrs addrs;
  if (::getifaddrs(&addrs.list) != 0) return std::nullopt;
  std::vector<AdapterAddress> out;
  for (const ifaddrs* a = addrs.list; a != nullptr; a = a->ifa_next)
    if (std::optional<IpAddress> ip = address_of(a->ifa_addr)) out.push_back({a->ifa_name, a->ifa_name, *ip});
  return out;
}

std::vector<InterfaceHardware> list_interface_hardware() {
  IfAddrs addrs;
  if (::getifaddrs(&addrs.list) != 0) return {};
  std::vector<InterfaceHardware> out;
  for (const ifaddrs* a = addrs.list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen == 0) continue;
    // Linux's stand-in for the media state and link speed: the carrier flag,
    // and a speed that, where the driver reports one, is not zero.
    if (sys_value(a->ifa_name, "carrier") != "1") continue;
    // A missing speed file keeps the interface; only an explicit "0" or a negative value such as
    // "-1" drops it.
    if (std::optional<std::string> speed = sys_value(a->ifa_name, "speed"); speed && (*speed == "0" || speed->front() == '-'))
      continue;
    InterfaceHardware hw;
    hw.name = a->ifa_name;
    // At most six bytes are copied; for a shorter hardware address the remaining bytes of hw.mac
    // are left untouched.
    std::memcpy(hw.mac.data(), ll->sll_addr, std::min<std::size_t>(6, ll->sll_halen));
    out.push_back(std::move(hw));
  }
  return out;
}

std::optional<std::vector<AdapterNetmask>> list_ipv4_netmasks() {
  IfAddrs addrs;
  if (::getifaddrs(&addrs.list) != 0) return std::nullopt;
  std::vector<AdapterNetmask> out;
  for (const ifaddrs* a = addrs.list; a != nullptr; a = a->ifa_next) {
    std::optional<IpAddress> ip = address_of(a->ifa_addr);
    if (!ip || ip->v6) continue;
    std::optional<IpAddress> mask = address_of(a->ifa_netmask);
    // An IPv4 address without a usable IPv4 netmask is still listed, with a default-constructed
    // IpAddress as its mask.
    out.push_back({a->ifa_name, *ip, mask && !mask->v6 ? *mask : IpAddress{}});
  }
  return out;
}

}  // namespace kestrum::platform
