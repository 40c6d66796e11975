// The hardware, software and service inventory. Never fails as a whole: a
// source that cannot be read leaves its fields empty and logs a warning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/timings.h"
#include "platform/net_interfaces.h"
#include "platform/registry.h"
#include "platform/service_list.h"
#include "platform/wmi.h"
#include "protocol/reports.h"

namespace kestrum {

boost::asio::awaitable<protocol::InventoryReportPayload> collect_hardware_inventory(
    const Timings& timings = default_timings());

// The pieces, one source each.
std::optional<protocol::DiskInfo> map_disk_info(const platform::wmi::Row& row);
// Sorted by name, with the status and start-type names Windows' own tools show.
std::vector<protocol::ServiceInfo> services_of(std::vector<platform::ServiceEntry> entries);

struct UninstallEntry {
  std::string display_name;  // as stored
  std::optional<std::string> display_version;
  std::optional<std::string> publisher;
};
// The programs of both uninstall keys (a missing key has none). Values are
// read as PowerShell reads them: REG_EXPAND_SZ expanded, and a program whose
// DisplayName is not text (REG_MULTI_SZ, a number) left out.
std::vector<UninstallEntry> read_uninstall_entries(const platform::registry::Registry& registry);
// Sorted by display name without regard to case, one entry per name (the
// first), names trimmed; an entry whose name is only white space is dropped.
std::vector<protocol::InstalledSoftware> installed_software_of(std::vector<UninstallEntry> entries);

// The operating system's name, version and build from the registry values
// ProductName, CurrentMajorVersionNumber and CurrentBuildNumber.
void fill_os_facts(protocol::InventoryReportPayload& inventory, const std::optional<std::string>& product_name,
                   std::optional<std::uint32_t> major_version, const std::optional<std::string>& build);

// One entry per interface, with the first IPv4 address of that interface.
std::vector<protocol::InventoryNetworkInterface> network_interfaces_of(
    const std::vector<platform::InterfaceHardware>& hardware, const std::vector<platform::AdapterAddress>& addresses);

}  // namespace kestrum
