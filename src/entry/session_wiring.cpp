/*
 * Builds the product's SessionActions table, filling each slot either with a subsystem function
 * directly or with a small lambda that moves its arguments on or binds a timeout from
 * default_timings(). The session then calls commands, scripts, checks, inventory, users, registry,
 * discovery, updates, network state and device identity through these slots.
 */
#include "entry/session_wiring.h"

#include "actions/runner.h"
#include "actions/scripts.h"
#include "service/updater.h"
#include "telemetry/checks.h"
#include "session/device_id.h"
#include "actions/discovery.h"
#include "telemetry/inventory.h"
#include "telemetry/log_upload.h"
#include "telemetry/network.h"
#include "actions/registry_ops.h"
#include "actions/users.h"
#include "core/timings.h"

namespace kestrum::transport {

SessionActions default_session_actions() {
  SessionActions a;
  a.execute_command = commands::execute_command;
  // This must be set before run_check is built, because run_check copies this function into its
  // lambda at that moment. A later change to execute_script would not reach checks.
  a.execute_script = execute_script;
  // Script checks run through the same script runner as the server's scripts.
  a.run_check = [run_script = a.execute_script](protocol::CheckPayload check, TaskGate places) {
    return run_check(std::move(check), run_script, default_timings(), std::move(places));
  };
  a.collect_hardware_inventory = [] { return collect_hardware_inventory(); };
  a.upload_new_log_lines = [](OutboundSender sender) { return upload_new_log_lines(std::move(sender)); };
  // default_timings() is called each time the lambda runs, not once when the table is built.
  a.collect_user_inventory = [] { return users::collect_user_inventory(default_timings().user_collection_timeout); };
  a.user_inventory_due = users::user_inventory_due;
  a.record_user_inventory_time = users::record_user_inventory_time;
  a.run_user_action = [](protocol::UserActionPayload action) {
    return users::run_user_action(std::move(action), default_timings().user_action_timeout);
  };
  a.run_registry_operation = registry_ops::run_registry_operation;
  a.run_discovery_scan = [](protocol::Uuid scan_id, protocol::DiscoveryScanConfig config, OutboundSender sender) {
    return discovery::run_discovery_scan(scan_id, std::move(config), std::move(sender));
  };
  a.run_update_task = [](protocol::UpdatePayload update, OutboundSender sender) {
    return updater::run_update_task(std::move(update), std::move(sender));
  };
  a.load_pending_update = [] { return updater::load_pending_update(); };
  a.cleanup_rollback_artifacts = [](protocol::Uuid confirmed) { return updater::cleanup_rollback_artifacts(confirmed); };
  a.collect_network_state = [] { return metrics::collect_network_state(); };
  a.resolve_device_id = [] { return resolve_device_id(); };
  return a;
}

}  // namespace kestrum::transport
