// The network state report: the interfaces that carry a routable address,
// sorted by name, and a fingerprint of what matters about them. The session
// sends it after authenticating and whenever the fingerprint changes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/net_interfaces.h"
#include "protocol/reports.h"

namespace kestrum::metrics {

// A snapshot of the machine's interfaces; never fails and logs nothing (a
// listing that cannot be read contributes nothing).
protocol::NetworkStatePayload collect_network_state();

// The same from given listings: what the platform gave, in its order.
protocol::NetworkStatePayload build_network_state(
    const std::optional<std::vector<platform::AdapterAddress>>& addresses,
    const std::vector<platform::InterfaceHardware>& hardware,
    const std::optional<std::vector<platform::AdapterNetmask>>& netmasks);

// An address that is neither loopback nor link-local, judged by the text.
bool interface_has_routable_address(const protocol::NetworkInterfaceInfo& interface);

// SipHash-1-3 (zero key) of the names, MAC addresses and address texts, as 16
// lower-case hex digits. Subnets and time play no part.
std::string network_state_hash(const std::vector<protocol::NetworkInterfaceInfo>& interfaces);

// "192.0.2.10"; RFC 5952 for IPv6 ("2001:db8::10", "::ffff:192.0.2.1").
std::string ip_text(const platform::IpAddress& address);

}  // namespace kestrum::metrics
