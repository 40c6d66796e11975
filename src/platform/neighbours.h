// The machine's IPv4 neighbour (ARP) table, and reverse name look-ups.
// Both block: call them through run_blocking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/net_interfaces.h"

namespace kestrum::platform {

struct Neighbour {
  IpAddress address;  // IPv4
  std::vector<std::uint8_t> mac;
};

// The entries that hold a link-layer address (incomplete and unreachable
// entries are left out).
Result<std::vector<Neighbour>> ipv4_neighbours();

// The host name that the system's resolver gives for the address (hosts
// file, then DNS), without trailing dots; nothing when it has no name or the
// name is not UTF-8. No time-out of its own.
std::optional<std::string> reverse_name(const IpAddress& address);

}  // namespace kestrum::platform
