// The network state report: which interfaces are reported, in what order,
// with which texts, and the fingerprint's exact bytes.
#include <gtest/gtest.h>

#include "telemetry/network.h"

namespace kestrum::metrics {
namespace {

using platform::AdapterAddress;
using platform::AdapterNetmask;
using platform::InterfaceHardware;
using platform::IpAddress;
using protocol::NetworkInterfaceInfo;

// Builds an IPv4 address from its four octets in order.
IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return IpAddress::v4_of(a, b, c, d); }

// Stores each 16-bit group high byte first, group i in bytes 2i and 2i+1, so 0x2001 gives 0x20
// then 0x01.
IpAddress v6(std::initializer_list<std::uint16_t> groups) {
  IpAddress ip;
  ip.v6 = true;
  int i = 0;
  for (std::uint16_t g : groups) {
    ip.bytes[2 * i] = static_cast<std::uint8_t>(g >> 8);
    ip.bytes[2 * i + 1] = static_cast<std::uint8_t>(g);
    ++i;
  }
  return ip;
}

// Pins exact digests, so any change to what the fingerprint reads or how it encodes it fails here;
// the empty list's digest reappears in the failed-listing test.
TEST(NetworkState, HashVectors) {
  EXPECT_EQ(network_state_hash({}), "d1fba762150c532c");
  NetworkInterfaceInfo ethernet{"Ethernet", "00:15:5D:01:02:03", {"192.0.2.10"}, {"2001:db8::10"}, {"192.0.2.0/24"}};
  EXPECT_EQ(network_state_hash({ethernet}), "e0176c2f4aa5b3f4");
  NetworkInterfaceInfo bare{"Ethernet", std::nullopt, {"192.0.2.10"}, {}, {}};
  EXPECT_EQ(network_state_hash({bare}), "53f5eeebb8c6d004");
}

// Subnets can change without a new fingerprint, while address order, name and MAC each change it.
TEST(NetworkState, HashIgnoresSubnetsButNotAddressesOrOrder) {
  NetworkInterfaceInfo a{"Ethernet", "00:15:5D:01:02:03", {"192.0.2.10", "192.0.2.11"}, {}, {"192.0.2.0/24"}};
  const std::string base = network_state_hash({a});
  NetworkInterfaceInfo subnets = a;
  subnets.ipv4_subnets = {"10.0.0.0/8"};
  EXPECT_EQ(network_state_hash({subnets}), base);
  NetworkInterfaceInfo reordered = a;
  std::swap(reordered.ipv4_addresses[0], reordered.ipv4_addresses[1]);
  EXPECT_NE(network_state_hash({reordered}), base);
  NetworkInterfaceInfo renamed = a;
  renamed.name = "Ethernet 2";
  EXPECT_NE(network_state_hash({renamed}), base);
  NetworkInterfaceInfo other_mac = a;
  other_mac.mac_address = "00:15:5D:01:02:04";
  EXPECT_NE(network_state_hash({other_mac}), base);
}

// Hex groups print in lowercase even from uppercase input, and an IPv4-mapped address keeps its
// last 32 bits in dotted form.
TEST(NetworkState, AddressTexts) {
  struct Case {
    IpAddress ip;
    const char* text;
  } cases[] = {
      {v4(192, 0, 2, 10), "192.0.2.10"},
      {v4(0, 0, 0, 0), "0.0.0.0"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x10}), "2001:db8::10"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({0xfe80, 0, 0, 0, 0x215, 0x5dff, 0xfe01, 0x203}), "fe80::215:5dff:fe01:203"},
      {v6({0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}), "2001:db8:0:1::1"},     // one zero group stays
      {v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},          // the longer run wins
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},  // the leftmost of equals
      {v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "::ffff:192.0.2.1"},
      {v6({0x2001, 0xDB8, 0xABCD, 0, 0, 0, 0, 0}), "2001:db8:abcd::"},
  };
  for (const Case& c : cases) EXPECT_EQ(ip_text(c.ip), c.text);
}

TEST(NetworkState, RoutableAddressIsJudgedByPrefix) {
  struct Case {
    std::vector<std::string> v4, v6;
    bool routable;
  } cases[] = {
      {{"127.0.0.1"}, {"::1"}, false},
      {{"169.254.3.4"}, {"fe80::1"}, false},
      {{}, {"::1:5"}, false},
      {{"169.254.3.4"}, {"2001:db8::1"}, true},
      {{"10.1.2.3"}, {}, true},
      {{}, {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(interface_has_routable_address({"x", std::nullopt, c.v4, c.v6, {}}), c.routable)
        << (c.v4.empty() ? "" : c.v4[0]);
}

// Addresses are grouped by adapter id and named by friendly name, with repeats dropped and IPv4
// and IPv6 kept in listing order; MACs join by name. Sorting is by bytes, so "ethernet" follows
// "Wi-Fi", and the loopback adapter gets no record, leaving four.
TEST(NetworkState, BuildsSortedRecordsWithMacsAndSubnets) {
  const std::vector<AdapterAddress> addresses = {
      {"{wifi}", "Wi-Fi", v4(10, 0, 0, 5)},
      {"{lo}", "Loopback Pseudo-Interface 1", v4(127, 0, 0, 1)},
      {"{lo}", "Loopback Pseudo-Interface 1", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"{eth2}", "Ethernet 2", v4(192, 168, 10, 77)},
      {"{eth}", "Ethernet", v4(192, 0, 2, 10)},
      {"{eth}", "Ethernet", v4(192, 0, 2, 10)},  // listed twice, reported once
      {"{eth}", "Ethernet", v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x10})},
      {"{eth}", "Ethernet", v6({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
      {"{low}", "ethernet", v4(10, 9, 9, 9)},
  };
  const std::vector<InterfaceHardware> hardware = {
      {"Ethernet", {0x00, 0x15, 0x5D, 0x01, 0x02, 0x03}},
      {"Ethernet 2", {0, 0, 0, 0, 0, 0}},  // all zero: reported as none
      {"Not listed", {1, 2, 3, 4, 5, 6}},
  };
  const std::vector<AdapterNetmask> netmasks = {
      {"{eth2}", v4(192, 168, 10, 77), v4(255, 255, 255, 128)},
      {"{eth}", v4(192, 0, 2, 10), v4(255, 255, 255, 0)},
      {"{eth}", v4(192, 0, 2, 10), v4(255, 255, 255, 0)},
      {"{wifi}", v4(10, 0, 0, 5), v4(0, 0, 0, 0)},
      {"{gone}", v4(172, 16, 0, 1), v4(255, 255, 0, 0)},  // no addresses: no record
  };
  const protocol::NetworkStatePayload state = build_network_state(addresses, hardware, netmasks);
  ASSERT_EQ(state.interfaces.size(), 4u);
  EXPECT_EQ(state.interfaces[0], (NetworkInterfaceInfo{"Ethernet", "00:15:5D:01:02:03", {"192.0.2.10"},
                                                        {"2001:db8::10", "fe80::1"}, {"192.0.2.0/24"}}));
  EXPECT_EQ(state.interfaces[1],
            (NetworkInterfaceInfo{"Ethernet 2", std::nullopt, {"192.168.10.77"}, {}, {"192.168.10.0/25"}}));
  EXPECT_EQ(state.interfaces[2], (NetworkInterfaceInfo{"Wi-Fi", std::nullopt, {"10.0.0.5"}, {}, {"0.0.0.0/0"}}));
  EXPECT_EQ(state.interfaces[3].name, "ethernet");
  // The record carries the fingerprint of its own sorted interface list.
  EXPECT_EQ(state.state_hash, network_state_hash(state.interfaces));
  EXPECT_GT(state.timestamp.seconds, 0);
}

// An absent address listing gives no interfaces and the empty-list digest; an absent netmask
// listing only empties subnets, and empty hardware only leaves MACs out.
TEST(NetworkState, FailedListingsLeaveTheirPartEmpty) {
  const protocol::NetworkStatePayload none = build_network_state(std::nullopt, {}, std::nullopt);
  EXPECT_TRUE(none.interfaces.empty());
  EXPECT_EQ(none.state_hash, "d1fba762150c532c");

  const protocol::NetworkStatePayload no_masks =
      build_network_state(std::vector<AdapterAddress>{{"{e}", "Ethernet", v4(192, 0, 2, 10)}}, {}, std::nullopt);
  ASSERT_EQ(no_masks.interfaces.size(), 1u);
  EXPECT_TRUE(no_masks.interfaces[0].ipv4_subnets.empty());
  EXPECT_FALSE(no_masks.interfaces[0].mac_address);
}

// Strictly rising names also show that no name repeats on the live host.
TEST(NetworkState, ThisMachineGivesAConsistentSnapshot) {
  const protocol::NetworkStatePayload state = collect_network_state();
  EXPECT_EQ(state.state_hash, network_state_hash(state.interfaces));
  for (std::size_t i = 1; i < state.interfaces.size(); ++i)
    EXPECT_LT(state.interfaces[i - 1].name, state.interfaces[i].name);
  for (const NetworkInterfaceInfo& i : state.interfaces) EXPECT_TRUE(interface_has_routable_address(i)) << i.name;
}

}  // namespace
}  // namespace kestrum::metrics
