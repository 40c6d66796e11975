/*
 * Builds one inventory report from WMI queries, the registry, the service list, host memory
 * figures and network adapter data. collect_hardware_inventory awaits each source in turn: WMI
 * goes through query_class, which turns a failed query into nothing plus a warning, and the
 * blocking registry and service reads run through run_blocking or run_blocking_for. Free functions
 * such as map_disk_info, services_of, installed_software_of, fill_os_facts and
 * network_interfaces_of turn the raw results into protocol types. The first Win32_ComputerSystem
 * and Win32_BIOS rows are kept to the end, because virtual-machine detection reads them together
 * with the product row.
 */
#include "telemetry/inventory.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/version.h"
#include "platform/blocking.h"
#include "platform/env.h"
#include "platform/host_metrics.h"
#include "platform/registry.h"
#include "platform/utf8.h"
#include "telemetry/vm_detect.h"

namespace kestrum {

namespace wmi = platform::wmi;
namespace reg = platform::registry;

namespace {

// Target under which this file's warnings are logged.
constexpr std::string_view kTarget = "kestrum_agent::inventory";
constexpr std::string_view kCimV2 = "root\\cimv2";
// The native key is read before the 32-bit view, so when both list a name, the native entry comes
// first and survives the de-duplication in installed_software_of.
constexpr std::string_view kUninstallKeys[] = {
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    "Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
};

// A non-text value, or text that is only white space, gives nothing rather than an empty string.
std::optional<std::string> trimmed_text(const wmi::Row& row, std::string_view name) {
  const std::string* text = row.get(name).text();
  if (text == nullptr) return std::nullopt;
  const std::string_view t = platform::trim_unicode_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Unlike trimmed_text, the text is kept exactly as stored; a non-text value gives "".
std::string text_or_empty(const wmi::Row& row, std::string_view name) {
  const std::string* text = row.get(name).text();
  return text != nullptr ? *text : std::string();
}

// A non-negative whole number, of which the low 32 bits count.
std::optional<std::uint32_t> count_of(const wmi::Value& value) {
  // Text and floating values are refused, so "4" or 4.0 are not counts; after the cast, 4294967301
  // (2^32+5) becomes 5.
  if (value.text() != nullptr || std::holds_alternative<double>(value.v)) return std::nullopt;
  const std::optional<std::uint64_t> n = value.as_u64();
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::string_view status_name(std::uint32_t state) {
  constexpr std::string_view kNames[] = {"Stopped",         "StartPending", "StopPending", "Running",
                                         "ContinuePending", "PausePending", "Paused"};
  // States run from 1: 4 gives kNames[3], "Running"; 0 and anything above 7 give "Unknown".
  return state >= 1 && state <= 7 ? kNames[state - 1] : "Unknown";
}

std::string_view start_type_name(std::uint32_t start_type) {
  constexpr std::string_view kNames[] = {"Boot", "System", "Automatic", "Manual", "Disabled"};
  // Start types index from 0: 2 gives "Automatic"; 5 and above give "Unknown".
  return start_type <= 4 ? kNames[start_type] : "Unknown";
}

bool less_ignoring_case(std::string_view a, std::string_view b) {
  // Compares lowercased copies, so "apache" and "Apache" are equal and neither is less.
  return platform::ascii_lower(a) < platform::ascii_lower(b);
}

std::string ipv4_text(const platform::IpAddress& ip) {
  return fmt::format("{}.{}.{}.{}", ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]);
}

std::optional<std::string> registry_text(const reg::Key& key, std::string_view name) {
  reg::RawValue value;
  // A nonzero result from query_value means the value could not be read.
  if (key.query_value(name, value)) return std::nullopt;
  return reg::value_text(value);
}

std::optional<std::uint32_t> registry_dword(const reg::Key& key, std::string_view name) {
  reg::RawValue value;
  // Only a 4-byte REG_DWORD counts; its bytes are joined little-endian, so 0A 00 00 00 gives 10.
  if (key.query_value(name, value) || value.type != reg::kRegDword || value.data.size() != 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(value.data[static_cast<std::size_t>(i)]);
  return n;
}

// A program's text as PowerShell reads it: REG_EXPAND_SZ comes expanded, and
// a REG_MULTI_SZ is a list, not text.
std::optional<std::string> software_text(const reg::Key& key, std::string_view name) {
  reg::RawValue value;
  if (key.query_value(name, value)) return std::nullopt;
  if (value.type == reg::kRegSz) return reg::value_text(value);
  // Unreadable expandable text is expanded as "".
  if (value.type == reg::kRegExpandSz) return platform::expand_env_strings(reg::value_text(value).value_or(""));
  // Multi-strings, numbers and binary values count as absent.
  return std::nullopt;
}

}  // namespace

std::vector<UninstallEntry> read_uninstall_entries(const reg::Registry& registry) {
  std::vector<UninstallEntry> entries;
  for (std::string_view path : kUninstallKeys) {
    reg::Key key;
    // A key that cannot be opened adds no entries and raises no error.
    if (registry.open_key(reg::Hive::LocalMachine, path, reg::kKeyRead, key)) continue;
    std::optional<std::string> name;
    // Enumeration stops at the first nonzero result from subkey_at; a subkey whose name came back
    // empty is skipped.
    for (std::uint32_t i = 0; !key.subkey_at(i, name); ++i) {
      if (!name) continue;
      reg::Key program;
      // Each program key is opened from the hive root by its full path.
      if (registry.open_key(reg::Hive::LocalMachine, std::string(path) + "\\" + *name, reg::kKeyRead, program))
        continue;
      std::optional<std::string> display_name = software_text(program, "DisplayName");
      // Only a missing or empty DisplayName is dropped here; white-space-only names go later, in
      // installed_software_of.
      if (!display_name || display_name->empty()) continue;
      entries.push_back({std::move(*display_name), software_text(program, "DisplayVersion"),
                         software_text(program, "Publisher")});
    }
  }
  return entries;
}

namespace {

void read_os_facts(protocol::InventoryReportPayload& inventory) {
  const reg::Registry registry;
  reg::Key key;
  // When the key cannot be opened, fill_os_facts still runs with nothing and sets os_version to "0
  // ()".
  if (registry.open_key(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", reg::kKeyRead,
                        key)) {
    fill_os_facts(inventory, std::nullopt, std::nullopt, std::nullopt);
    return;
  }
  fill_os_facts(inventory, registry_text(key, "ProductName"), registry_dword(key, "CurrentMajorVersionNumber"),
                registry_text(key, "CurrentBuildNumber"));
}

// The rows of one class, or nothing with a warning naming the class.
boost::asio::awaitable<std::optional<std::vector<wmi::Row>>> query_class(std::string_view class_name, std::string wql,
                                                                         const Timings& timings) {
  // Every class is read from root\cimv2 and bounded by the same inventory timeout.
  Result<std::vector<wmi::Row>> rows = co_await wmi::query(std::string(kCimV2), std::move(wql),
                                                           timings.inventory_query_timeout);
  if (!rows) {
    logging::warn(kTarget, "Failed to query {}: {}", class_name, rows.error().message());
    co_return std::nullopt;
  }
  co_return std::move(*rows);
}

}  // namespace

std::optional<protocol::DiskInfo> map_disk_info(const wmi::Row& row) {
  const std::string* device = row.get("DeviceID").text();
  // A disk without DeviceID text is left out of the report.
  if (device == nullptr) return std::nullopt;
  protocol::DiskInfo disk;
  disk.name = *device;
  disk.mount = text_or_empty(row, "VolumeName");
  const wmi::Value& size = row.get("Size");
  // total_gb stays unset unless Size is an integer; 536870912000 bytes become 500.0.
  if (size.text() == nullptr && !std::holds_alternative<double>(size.v))
    if (const std::optional<std::uint64_t> bytes = size.as_u64())
      disk.total_gb = static_cast<double>(*bytes) * (1.0 / 1073741824.0);
  disk.fs_type = text_or_empty(row, "FileSystem");
  return disk;
}

std::vector<protocol::ServiceInfo> services_of(std::vector<platform::ServiceEntry> entries) {
  // Stable, so names that differ only in case keep their input order.
  std::stable_sort(entries.begin(), entries.end(), [](const platform::ServiceEntry& a, const platform::ServiceEntry& b) {
    return less_ignoring_case(a.name, b.name);
  });
  std::vector<protocol::ServiceInfo> out;
  out.reserve(entries.size());
  for (platform::ServiceEntry& e : entries)
    out.push_back({std::move(e.name), std::move(e.display_name), std::string(status_name(e.state)),
                   std::string(start_type_name(e.start_type))});
  return out;
}

std::vector<protocol::InstalledSoftware> installed_software_of(std::vector<UninstallEntry> entries) {
  std::vector<protocol::InstalledSoftware> out;
  for (const UninstallEntry& e : entries) {
    // Names are trimmed before sorting, so " Foo" and "Foo" merge into one entry.
    const std::string_view name = platform::trim_unicode_space(e.display_name);
    if (name.empty()) continue;
    auto trimmed = [](const std::optional<std::string>& s) {
      return s ? std::string(platform::trim_unicode_space(*s)) : std::string();
    };
    out.push_back({std::string(name), trimmed(e.display_version), trimmed(e.publisher)});
  }
  // By name, without regard to case; the first entry of each name stays.
  std::stable_sort(out.begin(), out.end(), [](const protocol::InstalledSoftware& a, const protocol::InstalledSoftware& b) {
    return less_ignoring_case(a.name, b.name);
  });
  // std::unique removes only adjacent duplicates, and the sort made them adjacent; the stable sort
  // means the first input entry of each name is the one kept.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const protocol::InstalledSoftware& a, const protocol::InstalledSoftware& b) {
                          return platform::ascii_lower(a.name) == platform::ascii_lower(b.name);
                        }),
            out.end());
  return out;
}

void fill_os_facts(protocol::InventoryReportPayload& inventory, const std::optional<std::string>& product_name,
                   std::optional<std::uint32_t> major_version, const std::optional<std::string>& build) {
  std::uint64_t build_number = 0;
  if (build) {
    const char* end = build->data() + build->size();
    // A build that is not digits only counts as 0: "22631" parses, while "22631.1" stops at the
    // dot and gives 0.
    if (std::from_chars(build->data(), end, build_number).ptr != end) build_number = 0;
  }
  const bool windows_11 = build_number >= 22000;
  if (product_name) {
    std::string name = *product_name;
    if (windows_11)
      for (std::size_t at; (at = name.find("Windows 10 ")) != std::string::npos;) name.replace(at, 11, "Windows 11 ");
    inventory.os_name = std::move(name);
  }
  // Build 22631 gives "11 (22631)"; major 10 with build 19045 gives "10 (19045)".
  inventory.os_version =
      fmt::format("{} ({})", windows_11 ? 11u : major_version.value_or(0), build.value_or(std::string()));
  // The raw build text is kept even when it did not parse.
  inventory.os_build = build;
}

std::vector<protocol::InventoryNetworkInterface> network_interfaces_of(
    const std::vector<platform::InterfaceHardware>& hardware, const std::vector<platform::AdapterAddress>& addresses) {
  std::vector<protocol::InventoryNetworkInterface> out;
  for (const platform::InterfaceHardware& h : hardware) {
    protocol::InventoryNetworkInterface i;
    i.name = h.name;
    // Names must match exactly; with no IPv4 address, ip keeps its default.
    const auto v4 = std::find_if(addresses.begin(), addresses.end(), [&](const platform::AdapterAddress& a) {
      return a.name == h.name && !a.address.v6;
    });
    if (v4 != addresses.end()) i.ip = ipv4_text(v4->address);
    // Lowercase hex, colon-separated, from the first six bytes.
    i.mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", h.mac[0], h.mac[1], h.mac[2], h.mac[3], h.mac[4],
                        h.mac[5]);
    out.push_back(std::move(i));
  }
  return out;
}

boost::asio::awaitable<protocol::InventoryReportPayload> collect_hardware_inventory(const Timings& timings) {
  protocol::InventoryReportPayload inventory;
  // Bytes to MiB: 17179869184 becomes 16384. A total of zero leaves the field unset.
  if (const std::uint64_t total = platform::read_memory().total; total != 0) inventory.total_memory_mb = total >> 20;

  // cs and bios stay alive until the virtual-machine classification below.
  std::optional<std::vector<wmi::Row>> cs =
      co_await query_class("Win32_ComputerSystem", "SELECT Manufacturer,Model FROM Win32_ComputerSystem", timings);
  std::optional<std::vector<wmi::Row>> bios = co_await query_class(
      "Win32_BIOS", "SELECT SerialNumber,SMBIOSBIOSVersion,Manufacturer,Version FROM Win32_BIOS", timings);
  if (cs && !cs->empty()) {
    // Only the first row is used.
    inventory.manufacturer = trimmed_text(cs->front(), "Manufacturer");
    inventory.model = trimmed_text(cs->front(), "Model");
  }
  if (bios && !bios->empty()) {
    inventory.serial_number = trimmed_text(bios->front(), "SerialNumber");
    inventory.bios_version = trimmed_text(bios->front(), "SMBIOSBIOSVersion");
  }

  std::optional<std::vector<wmi::Row>> cpu = co_await query_class(
      "Win32_Processor", "SELECT Name,NumberOfCores,NumberOfLogicalProcessors,MaxClockSpeed FROM Win32_Processor",
      timings);
  if (cpu && !cpu->empty()) {
    const wmi::Row& first = cpu->front();
    // Only the first processor row is read, so its core and thread counts are not summed over
    // sockets.
    inventory.cpu_model = trimmed_text(first, "Name");
    inventory.cpu_cores = count_of(first.get("NumberOfCores"));
    inventory.cpu_threads = count_of(first.get("NumberOfLogicalProcessors"));
    inventory.cpu_speed_mhz = count_of(first.get("MaxClockSpeed"));
  }

  std::optional<std::vector<wmi::Row>> disks = co_await query_class(
      "Win32_LogicalDisk", "SELECT DeviceID,VolumeName,Size,FileSystem FROM Win32_LogicalDisk WHERE DriveType=3",
      timings);
  if (disks)
    for (const wmi::Row& row : *disks)
      if (std::optional<protocol::DiskInfo> disk = map_disk_info(row)) inventory.disks.push_back(std::move(*disk));

  Result<std::vector<platform::ServiceEntry>> services =
      co_await platform::run_blocking_for(timings.inventory_query_timeout, [] { return platform::list_services(); });
  if (services)
    inventory.services = services_of(std::move(*services));
  else
    logging::warn(kTarget, "Failed to list services: {}", services.error().message());

  Result<std::vector<UninstallEntry>> software = co_await platform::run_blocking_for(
      timings.inventory_query_timeout, []() -> Result<std::vector<UninstallEntry>> { return read_uninstall_entries(reg::Registry()); });
  if (software)
    inventory.installed_software = installed_software_of(std::move(*software));
  else
    logging::warn(kTarget, "Failed to read software registry: {}", software.error().message());

  // inventory is captured by reference; this is safe because the call is awaited before the
  // coroutine goes on.
  co_await platform::run_blocking([&inventory] { read_os_facts(inventory); });

  std::optional<std::vector<wmi::Row>> product = co_await query_class(
      "Win32_ComputerSystemProduct", "SELECT Vendor,Name,UUID FROM Win32_ComputerSystemProduct", timings);
  auto first_of = [](const std::optional<std::vector<wmi::Row>>& rows) -> const wmi::Row* {
    return rows && !rows->empty() ? &rows->front() : nullptr;
  };
  const wmi::Row* product_row = first_of(product);
  std::optional<std::string_view> uuid;
  // The UUID is passed untrimmed, as a view into product, which lives until the function returns.
  if (product_row && product_row->get("UUID").text()) uuid = *product_row->get("UUID").text();
  const VirtualMachineInfo vm =
      classify_virtual_machine(identity_line(first_of(cs), first_of(bios), product_row), uuid);
  inventory.is_virtual_machine = vm.is_virtual_machine;
  inventory.hypervisor_type = vm.hypervisor_type;
  inventory.vm_uuid = vm.vm_uuid;

  const std::vector<platform::AdapterAddress> addresses =
      platform::list_adapter_addresses().value_or(std::vector<platform::AdapterAddress>{});
  inventory.network_interfaces = network_interfaces_of(platform::list_interface_hardware(), addresses);

  inventory.agent_version = agent_version();
  co_return inventory;
}

}  // namespace kestrum
