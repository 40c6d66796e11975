// The machine's network adapters: their addresses, their hardware addresses
// and the on-link prefixes of their IPv4 addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::platform {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  static IpAddress v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress ip;
    ip.bytes = {a, b, c, d};
    return ip;
  }
};

// One unicast address of an adapter, in the adapter's order.
struct AdapterAddress {
  std::string adapter_id;  // the adapter's permanent name, to match the netmask listing
  std::string name;        // the friendly name (the interface alias)
  IpAddress address;
};

// Every unicast IPv4 and IPv6 address of every adapter, adapters in the
// system's order, whatever their state. Nothing when the listing fails.
std::optional<std::vector<AdapterAddress>> list_adapter_addresses();

struct InterfaceHardware {
  std::string name;  // the interface alias
  std::array<std::uint8_t, 6> mac{};
};

// The interfaces that have a hardware address, are not disconnected and have
// a link speed; on Windows also without the duplicates that share the tail of
// an interface GUID. Empty when the list cannot be read.
std::vector<InterfaceHardware> list_interface_hardware();

struct AdapterNetmask {
  std::string adapter_id;
  IpAddress address;  // IPv4
  IpAddress netmask;  // 0.0.0.0 when no prefix of the adapter holds the address
};

// Each settled (not tentative or duplicate) IPv4 unicast address with the
// netmask of the adapter's first IPv4 prefix that contains it. Nothing when
// the listing fails.
std::optional<std::vector<AdapterNetmask>> list_ipv4_netmasks();

}  // namespace kestrum::platform
