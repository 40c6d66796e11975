/*
 * Turns one text frame from the server into action. The frame is parsed and the message kind is
 * matched in a chain of checks. Config updates, cancels, acks, errors and tunnel messages are
 * handled inline. Other requests go through start, which reserves a place in that kind's gate and
 * spawns the work on the task executor. Commands are also registered in the running set, which is
 * how a later cancel finds them. A kind not matched by the chain, auth_ack among them, changes
 * nothing and still returns success.
 */
#include "session/dispatch.h"

#include "core/logging.h"
#include "protocol/config_update.h"
#include "protocol/server_message.h"
#include "core/state.h"
#include "core/version.h"
#include "session/task.h"

namespace kestrum::transport {

namespace asio = boost::asio;
using protocol::AgentMessage;
using protocol::ServerMessage;

namespace {

constexpr std::string_view kTarget = "kestrum_agent::transport::websocket";

// The task's place in the line of its kind is taken now, in the order of the
// requests; the task runs when the place comes up.
TaskHandle start(SessionContext& ctx, RequestKind kind, asio::awaitable<void> task) {
  // The ticket is taken right away, before the task is spawned, so places in the line follow the
  // order in which the messages were dispatched.
  TaskGate::Ticket ticket = ctx.limits[kind].enter(ctx.task_executor);
  // Only on_command keeps the returned handle; every other caller drops it and leaves the task to
  // run on its own.
  return spawn_task(ctx.task_executor, run_admitted(std::move(ticket), std::move(task)));
}

// The task keeps the actions alive for as long as it runs.
asio::awaitable<void> update_task(protocol::UpdatePayload update, OutboundSender sender, Actions actions) {
  auto task = actions->run_update_task(std::move(update), std::move(sender));
  co_await std::move(task);
}

// The scan id and config are taken by value, so the task does not depend on the message once
// dispatch returns.
asio::awaitable<void> discovery_task(protocol::Uuid scan_id, protocol::DiscoveryScanConfig config,
                                     OutboundSender sender, Actions actions) {
  auto task = actions->run_discovery_scan(scan_id, std::move(config), std::move(sender));
  co_await std::move(task);
}

asio::awaitable<void> on_command(SessionContext& ctx, ServerMessage::Command& m) {
  // The id is copied here because the payload is moved into the task below.
  const protocol::Uuid id = m.payload.id;
  logging::info(kTarget, "Received command: {} (id: {})", protocol::debug_text(m.payload.command_type), id.to_string());
  // A process in the system context is left to finish when the session
  // ends; a Claude Code task stops with it, and a command in a user's
  // session leaves its process to the watchdog.
  const bool outlives_session = m.payload.context == protocol::CommandContext::System &&
                                !std::holds_alternative<protocol::CommandType::ClaudeTask>(m.payload.command_type.value);
  // The same ticket is shared by the running task and its registration.
  auto ticket = std::make_shared<commands::CommandTicket>(outlives_session);
  TaskHandle task = start(ctx, RequestKind::Command,
                          run_command_task(std::move(m.payload), ctx.running, ctx.sender, id, ticket, ctx.actions));
  co_await ctx.running->register_command(id, std::move(task), std::move(ticket));
}

asio::awaitable<void> on_cancel(SessionContext& ctx, const ServerMessage::CancelCommand& m) {
  const std::string id = m.command_id.to_string();
  logging::info(kTarget, "Received cancel request for command {}", id);
  if (co_await ctx.running->cancel(m.command_id))
    logging::info(kTarget, "Aborted command {}", id);
  else
    logging::warn(kTarget, "Cancel requested for command {} but it was not running", id);
  // The CommandCancelled acknowledgement is sent whether or not the command was found; if it is
  // lost, that is only logged.
  if (ctx.replies.reply(AgentMessage::CommandCancelled{m.command_id}) == ReplyOutcome::Lost)
    logging::error(kTarget, "Failed to send CommandCancelled ack for {}", id);
}

// The Starting result, with the current version as old_version, is sent before the update task is
// queued, and its reply outcome is not checked.
void on_update(SessionContext& ctx, ServerMessage::Update& m) {
  logging::info(kTarget, "Received update command: {} -> {} (id: {})", agent_version(), m.payload.target_version,
                m.payload.update_id.to_string());
  protocol::UpdateResultPayload starting;
  starting.update_id = m.payload.update_id;
  starting.status = protocol::UpdateStatus::Starting;
  starting.old_version = agent_version();
  ctx.replies.reply(AgentMessage::UpdateResult{std::move(starting)});
  start(ctx, RequestKind::Update, update_task(std::move(m.payload), ctx.sender, ctx.actions));
}

}  // namespace

// If parsing fails the previous settings and interval stay as they were. On success the interval
// changes only when the update carries user_inventory, and the stored config is replaced as a
// whole, not merged.
asio::awaitable<void> apply_config_update(const protocol::Value& payload, AgentState& state,
                                          std::atomic<std::uint64_t>& user_inventory_interval) {
  Result<protocol::ConfigUpdatePayload> read = protocol::read_config_update(payload);
  if (!read.ok()) {
    logging::warn(kTarget, "Failed to parse ConfigUpdate: {}", read.error().message());
    co_return;
  }
  protocol::ConfigUpdatePayload update = std::move(read).value();
  if (update.user_inventory) {
    user_inventory_interval.store(update.user_inventory->interval_hours);
    logging::debug(kTarget, "User inventory interval updated to {}h", update.user_inventory->interval_hours);
  }
  if (update.updates && update.updates->maintenance_window)
    logging::debug(kTarget, "Maintenance window received: {}",
                   logging::lazy([&] { return protocol::debug_text(*update.updates->maintenance_window); }));
  {
    // The block scope releases the write guard before the log line.
    auto stored = co_await state.server_config.write();
    *stored = std::move(update);
  }
  logging::info(kTarget, "Applied config update from server");
}

// A parse failure is the only error returned; every matched kind returns success, including when a
// started task later fails.
asio::awaitable<Status> handle_server_message(SessionContext& ctx) {
  Result<ServerMessage> parsed = protocol::deserialize_server_message(ctx.text);
  if (!parsed.ok()) co_return std::move(parsed).error().context("Failed to parse server message");
  ServerMessage message = std::move(parsed).value();

  if (auto* m = std::get_if<ServerMessage::Command>(&message.value)) {
    co_await on_command(ctx, *m);
  } else if (auto* m = std::get_if<ServerMessage::ConfigUpdate>(&message.value)) {
    co_await apply_config_update(m->payload, *ctx.state, *ctx.user_inventory_interval);
  } else if (auto* m = std::get_if<ServerMessage::Update>(&message.value)) {
    on_update(ctx, *m);
  } else if (auto* m = std::get_if<ServerMessage::Ack>(&message.value)) {
    logging::debug(kTarget, "Received ack for message: {}",
                   logging::lazy([&] { return protocol::debug_text(m->message_id); }));
  } else if (auto* m = std::get_if<ServerMessage::Error>(&message.value)) {
    logging::error(kTarget, "Server error: {} - {}", m->code, m->message);
  } else if (std::holds_alternative<ServerMessage::RequestLogUpload>(message.value)) {
    logging::info(kTarget, "Server requested immediate log upload");
    start(ctx, RequestKind::LogUpload, run_log_upload_request_task(ctx.sender, ctx.actions));
  } else if (auto* m = std::get_if<ServerMessage::CancelCommand>(&message.value)) {
    co_await on_cancel(ctx, *m);
  } else if (auto* m = std::get_if<ServerMessage::TunnelOpen>(&message.value)) {
    logging::info(kTarget, "Received tunnel open request: session={}, tech={}", m->session_id, m->tech_id.to_string());
    // The tunnel handlers run inline and answer through the dispatcher's own reply sink.
    tunnel::handle_tunnel_open(ctx.tunnel, m->session_id, m->tech_id, ctx.replies);
  } else if (auto* m = std::get_if<ServerMessage::TunnelClose>(&message.value)) {
    logging::info(kTarget, "Received tunnel close request: session={}", m->session_id);
    tunnel::handle_tunnel_close(ctx.tunnel, m->session_id, ctx.replies);
  } else if (auto* m = std::get_if<ServerMessage::TunnelData>(&message.value)) {
    logging::debug(kTarget, "Received tunnel data on channel: {}", m->channel_id);
    tunnel::handle_tunnel_data(m->channel_id, m->data, ctx.replies);
  } else if (auto* m = std::get_if<ServerMessage::RunScript>(&message.value)) {
    logging::info(kTarget, "Received script run request: run_id={}", m->run_id.to_string());
    start(ctx, RequestKind::Script, run_script_task(std::move(*m), ctx.sender, ctx.actions));
  } else if (std::holds_alternative<ServerMessage::RequestInventory>(message.value)) {
    logging::info(kTarget, "Server requested hardware inventory refresh");
    start(ctx, RequestKind::Inventory, answer_inventory_request_task(ctx.sender, ctx.actions));
  } else if (std::holds_alternative<ServerMessage::RequestUserInventory>(message.value)) {
    logging::info(kTarget, "Server requested user inventory refresh");
    start(ctx, RequestKind::UserInventory, answer_user_inventory_request_task(ctx.sender, ctx.actions));
  } else if (auto* m = std::get_if<ServerMessage::UserAction>(&message.value)) {
    logging::info(kTarget, "Received user action: action_id={} username={}", m->payload.action_id.to_string(),
                  m->payload.username);
    start(ctx, RequestKind::UserAction, run_user_action_task(std::move(m->payload), ctx.sender, ctx.actions));
  } else if (std::holds_alternative<ServerMessage::RunChecks>(message.value)) {
    logging::debug(kTarget, "Received RunChecks signal — requesting check configs");
  } else if (auto* m = std::get_if<ServerMessage::ChecksPayload>(&message.value)) {
    logging::info(kTarget, "Received {} check(s) to execute", m->checks.size());
    // The checks task is admitted through the ChecksPayload gate and is also handed the Check
    // kind's gate.
    start(ctx, RequestKind::ChecksPayload,
          run_checks_payload_task(std::move(m->checks), ctx.sender, ctx.actions, ctx.limits[RequestKind::Check]));
  } else if (auto* m = std::get_if<ServerMessage::DiscoveryScan>(&message.value)) {
    logging::info(kTarget, "Received discovery scan request: scan_id={}", m->scan_id.to_string());
    start(ctx, RequestKind::Discovery, discovery_task(m->scan_id, std::move(m->config), ctx.sender, ctx.actions));
  } else if (auto* m = std::get_if<ServerMessage::RegistryOperation>(&message.value)) {
    logging::info(kTarget, "Received registry operation: op={}, path={}", m->payload.operation_type, m->payload.path);
    start(ctx, RequestKind::Registry, run_registry_operation_task(std::move(m->payload), ctx.sender, ctx.actions));
  }
  // auth_ack during a running session changes nothing.
  co_return ok_status();
}

}  // namespace kestrum::transport
