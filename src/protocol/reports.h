// The agent's own reports: metrics, network state, log lines, hardware and
// software inventory, user accounts. Written only; the writer lists every
// key in the order below (agent_message.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/timestamp.h"

namespace kestrum::protocol {

// The defaulted equality compares every member, and floats compare exactly, so a reading whose
// value is NaN never equals even its own copy.
struct TemperatureReading {
  std::string label;
  float value = 0;
  std::string sensor_type;
  std::string unit;
  // The optional keeps "no critical value" apart from a stored 0, so a sensor whose critical value
  // is 0 still has the key written.
  std::optional<float> critical_value;  // left out when absent
  bool operator==(const TemperatureReading&) const = default;
};

struct ProcessInfo {
  // Memory is 64-bit, so a process using more than 4 GiB still fits.
  std::uint32_t pid = 0;
  std::string name;
  float cpu_percent = 0;
  std::uint64_t memory_bytes = 0;
  std::optional<std::string> user;  // left out when absent
  bool operator==(const ProcessInfo&) const = default;
};

// Members are written as keys in declaration order, so inserting a field in the middle moves every
// later key. Its optionals follow two absence rules, null or left out, so a new optional needs its
// rule stated.
struct MetricsPayload {
  Timestamp timestamp;
  float cpu_percent = 0;
  float memory_percent = 0;
  std::uint64_t memory_used_bytes = 0;
  std::uint64_t memory_total_bytes = 0;
  float disk_percent = 0;
  std::uint64_t disk_used_bytes = 0;
  std::uint64_t disk_total_bytes = 0;
  std::uint64_t network_rx_bytes = 0;  // since the previous sample
  std::uint64_t network_tx_bytes = 0;
  std::string os_type;
  std::string os_version;
  std::string hostname;
  std::uint64_t uptime_seconds = 0;
  // The field is signed 64-bit, so a time before 1970 would be negative and still fit.
  std::int64_t boot_time = 0;  // seconds since 1970-01-01 UTC
  std::optional<std::string> logged_in_user;    // null when absent
  std::optional<std::uint64_t> user_idle_seconds;  // null when absent
  std::optional<std::string> public_ip;          // null when absent
  std::optional<float> cpu_temp_celsius;         // left out when absent
  std::optional<float> gpu_temp_celsius;         // left out when absent
  // An engaged but empty vector is not equal to nullopt, and only nullopt counts as absent here.
  std::optional<std::vector<TemperatureReading>> temperatures;  // left out when absent
  std::optional<std::vector<ProcessInfo>> top_processes_cpu;     // left out when absent
  std::optional<std::vector<ProcessInfo>> top_processes_memory;  // left out when absent
  bool operator==(const MetricsPayload&) const = default;
};

struct NetworkInterfaceInfo {
  std::string name;
  // The optional keeps a missing MAC apart from an empty string, and equality treats the two
  // differently.
  std::optional<std::string> mac_address;
  std::vector<std::string> ipv4_addresses;
  std::vector<std::string> ipv6_addresses;
  std::vector<std::string> ipv4_subnets;  // "network/prefix"
  bool operator==(const NetworkInterfaceInfo&) const = default;
};

struct NetworkStatePayload {
  Timestamp timestamp;
  std::vector<NetworkInterfaceInfo> interfaces;
  std::string state_hash;
  bool operator==(const NetworkStatePayload&) const = default;
};

struct LogLine {
  Timestamp log_ts;
  std::string level;
  std::string message;
  std::string raw_line;
  bool operator==(const LogLine&) const = default;
};

struct LogUploadPayload {
  Timestamp from_timestamp;
  Timestamp to_timestamp;
  std::vector<LogLine> lines;
  bool operator==(const LogUploadPayload&) const = default;
};

struct DiskInfo {
  std::string name;
  std::string mount;
  // The unit is binary, so a disk of 536870912000 bytes is 500.0 here, since 500 × 2^30 is that
  // byte count.
  double total_gb = 0;  // GiB
  std::string fs_type;
  bool operator==(const DiskInfo&) const = default;
};

struct InventoryNetworkInterface {
  std::string name;
  // Unlike speed_mbps, this is not optional, so an adapter with no address is indistinguishable
  // from one holding "".
  std::string ip;  // empty when the adapter has none
  std::string mac;
  std::optional<std::uint64_t> speed_mbps;
  bool operator==(const InventoryNetworkInterface&) const = default;
};

struct InstalledSoftware {
  std::string name;
  std::string version;
  std::string publisher;
  bool operator==(const InstalledSoftware&) const = default;
};

struct ServiceInfo {
  std::string name;
  std::string display_name;
  std::string status;
  std::string start_type;
  bool operator==(const ServiceInfo&) const = default;
};

// Hardware fields are optional, while lists are plain vectors, so an empty disks list cannot be
// told apart from disks that could not be read.
struct InventoryReportPayload {
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> serial_number;
  std::optional<std::string> bios_version;
  std::optional<std::string> cpu_model;
  std::optional<std::uint32_t> cpu_cores;
  std::optional<std::uint32_t> cpu_threads;
  std::optional<std::uint32_t> cpu_speed_mhz;
  std::optional<std::uint64_t> total_memory_mb;
  std::vector<DiskInfo> disks;
  std::vector<InventoryNetworkInterface> network_interfaces;
  std::vector<InstalledSoftware> installed_software;
  std::vector<ServiceInfo> services;
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<std::string> os_build;
  std::string agent_version;
  // Nothing in the type links this flag to hypervisor_type or vm_uuid, so any mix of the three can
  // be set.
  bool is_virtual_machine = false;
  std::optional<std::string> hypervisor_type;
  std::optional<std::string> vm_uuid;
  bool is_hypervisor = false;
  std::vector<std::string> hosted_vm_uuids;
  bool is_container = false;
  bool is_unraid = false;
  bool operator==(const InventoryReportPayload&) const = default;
};

struct UserAccount {
  std::string username;
  std::optional<std::string> display_name;
  std::string account_type;
  bool enabled = false;
  bool password_never_expires = false;
  bool password_expired = false;
  // This is free text, not a Timestamp like the other reports use, so its format is whatever the
  // filler puts in.
  std::optional<std::string> last_logon;
  bool is_admin = false;
  std::optional<std::string> email;
  std::optional<std::string> upn;
  std::optional<std::string> department;
  std::optional<std::string> title;
  bool operator==(const UserAccount&) const = default;
};

struct UserGroup {
  std::string name;
  std::optional<std::string> description;
  std::string group_type;
  std::vector<std::string> members;
  bool operator==(const UserGroup&) const = default;
};

// domain_join_type is always present, while domain_name and m365_tenant_id are optional, so a join
// type can be reported without a name.
struct UserInventory {
  std::vector<UserAccount> users;
  std::string domain_join_type;
  std::optional<std::string> domain_name;
  std::optional<std::string> m365_tenant_id;
  bool is_dc = false;
  std::vector<UserGroup> groups;
  bool operator==(const UserInventory&) const = default;
};

}  // namespace kestrum::protocol
