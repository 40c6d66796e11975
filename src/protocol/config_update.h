// The server's live settings ("config_update"): held in memory only, never
// written to the configuration file, replaced whole by each valid update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace kestrum::protocol {

class Value;

struct MetricsConfigUpdate {
  std::optional<std::uint64_t> interval_seconds;
  std::optional<bool> collect_cpu;
  std::optional<bool> collect_memory;
  std::optional<bool> collect_disk;
  std::optional<bool> collect_network;
  std::optional<bool> collect_temperatures;
  std::optional<bool> collect_user_info;
  std::optional<bool> collect_public_ip;
  bool operator==(const MetricsConfigUpdate&) const = default;
};

struct TrayConfigUpdate {
  std::optional<bool> enabled;
  std::optional<bool> show_status;
  std::optional<bool> show_info;
  std::optional<bool> allow_force_checkin;
  std::optional<bool> allow_view_logs;
  std::optional<bool> allow_open_dashboard;
  std::optional<bool> allow_stop_agent;
  std::optional<std::string> dashboard_url;
  bool operator==(const TrayConfigUpdate&) const = default;
};

struct MaintenanceWindow {
  std::uint8_t start_hour = 0;
  std::uint8_t end_hour = 0;
  std::vector<std::string> days;
  bool operator==(const MaintenanceWindow&) const = default;
};

struct UpdatesConfigUpdate {
  std::optional<bool> auto_update;
  std::optional<std::string> channel;
  std::optional<std::uint64_t> defer_hours;
  std::optional<MaintenanceWindow> maintenance_window;
  bool operator==(const UpdatesConfigUpdate&) const = default;
};

struct UserInventoryConfigUpdate {
  std::uint64_t interval_hours = 0;
  bool operator==(const UserInventoryConfigUpdate&) const = default;
};

struct ConfigUpdatePayload {
  std::optional<MetricsConfigUpdate> metrics;
  std::optional<TrayConfigUpdate> tray;
  std::optional<UpdatesConfigUpdate> updates;
  std::optional<UserInventoryConfigUpdate> user_inventory;
  bool operator==(const ConfigUpdatePayload&) const = default;
};

// Reads the held payload of a "config_update" message. The error's message
// has no position: a held value has none.
Result<ConfigUpdatePayload> read_config_update(const Value& payload);

// MaintenanceWindow { start_hour: 2, end_hour: 4, days: ["sat", "sun"] }
std::string debug_text(const MaintenanceWindow& window);

}  // namespace kestrum::protocol
