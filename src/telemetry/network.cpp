/*
 * Turns the platform's address, hardware and IPv4-netmask listings into a network state report.
 * build_network_state merges them into one record per interface name and keeps only the interfaces
 * with a routable address, in name order. It then fingerprints exactly the kept records, so the
 * hash always matches the list it is sent with. collect_network_state only fetches the three
 * listings and hands them on.
 */
#include "telemetry/network.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "core/backoff.h"

namespace kestrum::metrics {

namespace {

void append_unique(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

std::string v4_text(const std::uint8_t* b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string mac_text(const std::array<std::uint8_t, 6>& mac) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

int one_bits(const platform::IpAddress& mask) {
  int n = 0;
  for (int i = 0; i < 4; ++i)
    for (std::uint8_t b = mask.bytes[i]; b != 0; b &= static_cast<std::uint8_t>(b - 1)) ++n;
  return n;
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string ip_text(const platform::IpAddress& address) {
  const std::uint8_t* b = address.bytes.data();
  if (!address.v6) return v4_text(b);
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  // An IPv4-mapped address keeps its dotted tail.
  if (std::all_of(groups, groups + 5, [](std::uint16_t g) { return g == 0; }) && groups[5] == 0xFFFF)
    return "::ffff:" + v4_text(b + 12);
  // The longest run of two or more zero groups (the leftmost of equals)
  // becomes "::".
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // A lone zero group is never compressed, and the strict > keeps the leftmost of equal runs: in
    // 0:0:1:0:0:1:0:0 the run at group 0 wins, giving ::1:0:0:1:0:0.
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips the rest of the run. For 2001:db8:0:0:0:0:0:10, best_start is 2 and best_len is 5,
      // so i jumps to 6 and the loop's ++i resumes at group 7.
      i += best_len - 1;
      continue;
    }
    // No separator is added at the start or right after "::", so the example above becomes
    // 2001:db8::10.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

bool interface_has_routable_address(const protocol::NetworkInterfaceInfo& interface) {
  for (const std::string& a : interface.ipv4_addresses)
    if (!starts_with(a, "127.") && !starts_with(a, "169.254.")) return true;
  for (const std::string& a : interface.ipv6_addresses)
    if (!starts_with(a, "fe80:") && !starts_with(a, "::1")) return true;
  return false;
}

std::string network_state_hash(const std::vector<protocol::NetworkInterfaceInfo>& interfaces) {
  std::string bytes;
  // Each field is followed by a 0xFF byte, so neighbouring texts such as "ab","c" and "a","bc"
  // feed different bytes.
  auto field = [&bytes](const std::string& text) {
    bytes += text;
    bytes.push_back('\xFF');
  };
  for (const protocol::NetworkInterfaceInfo& i : interfaces) {
    field(i.name);
    const std::uint64_t has_mac = i.mac_address ? 1 : 0;
    // The MAC presence flag goes in as eight little-endian bytes, so a record without a MAC hashes
    // differently from one whose MAC text is empty.
    for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<char>((has_mac >> (8 * k)) & 0xFF));
    if (i.mac_address) field(*i.mac_address);
    for (const std::string& a : i.ipv4_addresses) field(a);
    for (const std::string& a : i.ipv6_addresses) field(a);
  }
  const std::uint64_t hash = backoff::siphash13(
      0, 0, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return fmt::format("{:016x}", hash);
}

protocol::NetworkStatePayload build_network_state(
    const std::optional<std::vector<platform::AdapterAddress>>& addresses,
    const std::vector<platform::InterfaceHardware>& hardware,
    const std::optional<std::vector<platform::AdapterNetmask>>& netmasks) {
  std::map<std::string, protocol::NetworkInterfaceInfo> records;
  std::map<std::string, std::string> name_of_adapter;
  if (addresses) {
    for (const platform::AdapterAddress& a : *addresses) {
      // operator[] creates the record on an interface's first address, and later addresses with
      // the same name join it.
      protocol::NetworkInterfaceInfo& record = records[a.name];
      record.name = a.name;
      // emplace keeps the first name seen for an adapter id, and netmasks find their interface
      // only through this map.
      name_of_adapter.emplace(a.adapter_id, a.name);
      append_unique(a.address.v6 ? record.ipv6_addresses : record.ipv4_addresses, ip_text(a.address));
    }
  }
  for (const platform::InterfaceHardware& hw : hardware) {
    auto it = records.find(hw.name);
    // Hardware for a name that had no address is ignored, so it never creates an interface.
    if (it == records.end()) continue;
    std::string mac = mac_text(hw.mac);
    if (mac != "00:00:00:00:00:00") it->second.mac_address = std::move(mac);
  }
  if (netmasks) {
    for (const platform::AdapterNetmask& m : *netmasks) {
      auto adapter = name_of_adapter.find(m.adapter_id);
      if (adapter == name_of_adapter.end()) continue;
      platform::IpAddress network = m.address;
      for (int i = 0; i < 4; ++i) network.bytes[i] &= m.netmask.bytes[i];
      append_unique(records[adapter->second].ipv4_subnets,
                    fmt::format("{}/{}", ip_text(network), one_bits(m.netmask)));
    }
  }

  // std::map orders its keys by their bytes, as the report wants.
  protocol::NetworkStatePayload payload;
  for (auto& [name, record] : records)
    if (interface_has_routable_address(record)) payload.interfaces.push_back(std::move(record));
  payload.state_hash = network_state_hash(payload.interfaces);
  payload.timestamp = protocol::Timestamp::now();
  return payload;
}

protocol::NetworkStatePayload collect_network_state() {
  const auto addresses = platform::list_adapter_addresses();
  const auto hardware = platform::list_interface_hardware();
  const auto netmasks = platform::list_ipv4_netmasks();
  return build_network_state(addresses, hardware, netmasks);
}

}  // namespace kestrum::metrics
