// The tasks a session starts: the periodic reports that run beside the
// session loop, and the tasks that serve one server request each. A task
// reaches the server only through its OutboundSender; a failed push means
// the session is gone and ends the task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "session/running_commands.h"
#include "protocol/server_message.h"
#include "session/outbound.h"
#include "session/session_actions.h"
#include "session/task_gate.h"
#include "core/timings.h"
#include "protocol/config_update.h"
#include "protocol/reports.h"

namespace kestrum {
struct AgentState;
}

namespace kestrum::transport {

using Actions = std::shared_ptr<const SessionActions>;
// The user-inventory interval of one session, in hours.
using UserInventoryInterval = std::shared_ptr<std::atomic<std::uint64_t>>;

// Periodic, ticking at once and then every period from their start; ticks
// missed while a push waited are caught up one after the other.
boost::asio::awaitable<void> heartbeat_task(OutboundSender sender, std::chrono::milliseconds period);
boost::asio::awaitable<void> network_state_watch_task(OutboundSender sender, std::chrono::milliseconds period,
                                                      Actions actions);
boost::asio::awaitable<void> request_checks_poll_task(std::shared_ptr<AgentState> state, OutboundSender sender,
                                                      std::chrono::milliseconds delay,
                                                      std::chrono::milliseconds period);
// Collects the inventory once and sends it.
boost::asio::awaitable<void> send_initial_inventory_task(OutboundSender sender, Actions actions);

// Uploads the new log lines after the delay, then again one period after each
// run has ended; ended by the session with it.
boost::asio::awaitable<void> log_upload_task(OutboundSender sender, std::chrono::milliseconds delay,
                                             std::chrono::milliseconds period, Actions actions);

// Pauses the live interval of the server's last metrics settings (else the
// configuration's), collects, blanks what the live flags turn off and
// pushes; cycles begin at most once per timings.metrics_min_cycle.
boost::asio::awaitable<void> metrics_report_task(std::shared_ptr<AgentState> state, OutboundSender sender,
                                                 Timings timings);

// Each flag that is false (not absent) blanks its fields of the sample.
void blank_metrics(protocol::MetricsPayload& sample, const protocol::MetricsConfigUpdate& flags);

// The user inventory when it is due: once at connect, and at every tick of
// the period after the first (ticks missed while a collection ran are
// skipped). A failed collection sends nothing and leaves the stamp, so that
// the next tick tries again.
boost::asio::awaitable<void> initial_user_inventory_task(UserInventoryInterval interval, OutboundSender sender,
                                                         Actions actions);
boost::asio::awaitable<void> periodic_user_inventory_task(UserInventoryInterval interval, OutboundSender sender,
                                                          std::chrono::milliseconds period, Actions actions);

// One request each.
boost::asio::awaitable<void> run_command_task(protocol::CommandPayload command,
                                              std::shared_ptr<commands::RunningCommands> running,
                                              OutboundSender sender, protocol::Uuid id,
                                              std::shared_ptr<commands::CommandTicket> ticket, Actions actions);
boost::asio::awaitable<void> run_script_task(protocol::ServerMessage::RunScript request, OutboundSender sender,
                                             Actions actions);
// Starts each check as a task of its own and ends; a check that starts a
// new run waits for a place of `check_gate`, one that joins a run under way
// takes none.
boost::asio::awaitable<void> run_checks_payload_task(std::vector<protocol::CheckPayload> checks,
                                                     OutboundSender sender, Actions actions, TaskGate check_gate);
boost::asio::awaitable<void> run_log_upload_request_task(OutboundSender sender, Actions actions);
boost::asio::awaitable<void> answer_inventory_request_task(OutboundSender sender, Actions actions);
boost::asio::awaitable<void> answer_user_inventory_request_task(OutboundSender sender, Actions actions);
boost::asio::awaitable<void> run_user_action_task(protocol::UserActionPayload action, OutboundSender sender,
                                                  Actions actions);
boost::asio::awaitable<void> run_registry_operation_task(protocol::RegistryOperationPayload operation,
                                                         OutboundSender sender, Actions actions);

}  // namespace kestrum::transport
