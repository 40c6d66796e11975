// Everything the session and its dispatcher call of other subsystems, as
// replaceable functions: the product uses the subsystems' own functions;
// tests put in their own where the real one cannot show the behaviour.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/reports.h"
#include "protocol/results.h"
#include "protocol/server_message.h"
#include "protocol/uuid.h"
#include "session/outbound.h"
#include "session/task_gate.h"

namespace kestrum {

// What a script run gives back; never a failed call.
struct ScriptOutcome {
  std::string stdout_text;
  std::string stderr_text;
  std::uint64_t duration_ms = 0;
  // The process's exit code, or -1 when the file could not be written, the
  // interpreter not launched or the time-out passed (the reason in stderr).
  std::int32_t exit_code = -1;
};

// What one monitoring check gives back; a check that cannot be carried out
// is failing, never a failed call.
struct CheckOutcome {
  std::string status;  // "passing", "warning" or "failing"
  std::optional<double> value;
  std::string message;  // sent as more_info
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
  std::optional<std::int32_t> exit_code;
};

}  // namespace kestrum

namespace kestrum::updater {

// The update recorded in pending-update.json that awaits the server's
// confirmation.
struct PendingUpdateInfo {
  protocol::Uuid update_id;
  std::string old_version;
  std::string target_version;
};

}  // namespace kestrum::updater

namespace kestrum::transport {

template <class T>
using Task = boost::asio::awaitable<T>;

struct SessionActions {
  std::function<Task<protocol::CommandResultPayload>(protocol::CommandPayload)> execute_command;
  std::function<Task<ScriptOutcome>(std::string, std::string, std::vector<std::string>, std::vector<std::string>,
                                    std::uint64_t)>
      execute_script;
  // Nothing when the check never got a place of `places` (its session ended).
  std::function<Task<std::optional<CheckOutcome>>(protocol::CheckPayload, TaskGate places)> run_check;
  std::function<Task<protocol::InventoryReportPayload>()> collect_hardware_inventory;
  std::function<Task<void>(OutboundSender)> upload_new_log_lines;
  // Nothing when the collection failed; it has logged why.
  std::function<Task<std::optional<protocol::UserInventory>>()> collect_user_inventory;
  std::function<bool(std::uint64_t interval_hours)> user_inventory_due;
  std::function<void()> record_user_inventory_time;
  std::function<Task<protocol::UserActionResultPayload>(protocol::UserActionPayload)> run_user_action;
  std::function<Task<protocol::RegistryResultPayload>(protocol::Uuid, std::string, std::string,
                                                      std::optional<std::string>)>
      run_registry_operation;
  std::function<Task<void>(protocol::Uuid, protocol::DiscoveryScanConfig, OutboundSender)> run_discovery_scan;
  std::function<Task<void>(protocol::UpdatePayload, OutboundSender)> run_update_task;
  std::function<Task<std::optional<updater::PendingUpdateInfo>>()> load_pending_update;
  // Given the update id the server confirmed.
  std::function<Task<void>(protocol::Uuid)> cleanup_rollback_artifacts;
  std::function<protocol::NetworkStatePayload()> collect_network_state;
  std::function<std::string()> resolve_device_id;
};

}  // namespace kestrum::transport
