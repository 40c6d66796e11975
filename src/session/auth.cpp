/*
 * Runs the agent's side of the authentication exchange: it sends one auth message with host
 * details and any pending update, waits up to reply_timeout for the first reply, and acts on it. A
 * successful AuthAck marks the state connected, stores the agent id in memory and on disk,
 * notifies status subscribers, may clear the rollback safety net, and ends by sending the initial
 * network state. Errors fail the call; replies that are no answer (a control frame, a binary or
 * close frame, another message type) return success with nothing marked connected.
 */
#include "session/auth.h"

#include <system_error>

#include "session/host_identity.h"
#include "core/logging.h"
#include "platform/file_io.h"
#include "platform/system_error.h"
#include "protocol/agent_message.h"
#include "protocol/server_message.h"
#include "core/state.h"
#include "core/version.h"
#include "session/session_io.h"

namespace kestrum::transport {

namespace asio = boost::asio;
using protocol::AgentMessage;
using protocol::ServerMessage;

namespace {

constexpr std::string_view kTarget = "kestrum_agent::transport::websocket";

// A write that the server does not take within `limit` of its last sign of
// life fails with `stalled`.
asio::awaitable<Status> write_message(SessionIo& io, const AgentMessage& message, SessionIo::Clock::duration limit,
                                      const char* stalled) {
  Result<std::string> text = protocol::serialize_agent_message(message);
  if (!text.ok()) co_return std::move(text).error();
  Status written = co_await io.write_text(*text, limit);
  // A stalled write reports `stalled` even when write_text returned its own error, so callers see
  // the timeout text instead of the transport's.
  if (io.write_stalled()) co_return Error(stalled);
  co_return written;
}

void write_agent_id_file(const std::filesystem::path& data_dir, const protocol::Uuid& id) {
  std::error_code ignored;
  // A failure to create the folder is not reported by itself; it surfaces as the replace_file
  // error below, which is only logged.
  std::filesystem::create_directories(data_dir, ignored);
  if (std::error_code ec = platform::replace_file(data_dir / "agent-id.txt", id.to_string()))
    logging::warn(kTarget, "Failed to write agent-id.txt: {}", platform::system_error_text(ec));
}

// The reply to auth: an item of the stream, or a control frame first.
struct Reply {
  std::optional<IncomingItem> item;  // none: a ping or pong came first
};

}  // namespace

asio::awaitable<Status> authenticate_session(SessionIo& io, AgentState& state, const AuthOptions& options) {
  const SessionActions& actions = *options.actions;

  protocol::AuthPayload auth;
  // With a pending update the server can confirm it in the AuthAck; when the load yields nothing,
  // auth goes out without previous_version or pending_update_id.
  auto load_pending = actions.load_pending_update();
  if (std::optional<updater::PendingUpdateInfo> pending = co_await std::move(load_pending)) {
    logging::info(kTarget, "Found pending update info: {} -> {} (id: {})", pending->old_version,
                  pending->target_version, pending->update_id.to_string());
    auth.previous_version = pending->old_version;
    auth.pending_update_id = pending->update_id;
  }
  auth.device_id = actions.resolve_device_id();
  auth.api_key = state.config.server.api_key;
  auth.hostname = state.config.server.hostname_override ? *state.config.server.hostname_override : host_name_text();
  auth.os_type = "windows";
  auth.os_version = os_version_text();
  auth.agent_version = agent_version();
  auth.architecture = "amd64";

  // Kept aside because auth is moved into the message next; the confirmation check further down
  // compares against it.
  const std::optional<protocol::Uuid> pending_update_id = auth.pending_update_id;
  const AgentMessage auth_message = AgentMessage::Auth{std::move(auth)};
  if (Status sent = co_await write_message(io, auth_message, options.reply_timeout, "Authentication timeout"); !sent.ok()) co_return sent;
  logging::debug(kTarget, "Sent authentication message");

  // The deadline starts after the send, so the send and the wait each get their own reply_timeout.
  const auto deadline = SessionIo::Clock::now() + options.reply_timeout;
  // A change in this count means a ping or pong arrived before any stream item; the loop then
  // stops with no reply item.
  const std::size_t controls_before = io.control_frames();
  Reply reply;
  for (;;) {
    io.start_read();
    if (io.has_incoming()) {
      reply.item = io.take_incoming();
      break;
    }
    if (io.control_frames() != controls_before) break;
    if (SessionIo::Clock::now() >= deadline) co_return Error("Authentication timeout");
    co_await io.wait_until(deadline);
  }

  if (!reply.item) co_return ok_status();  // a ping or pong: not an answer
  IncomingItem& item = *reply.item;
  switch (item.kind) {
    case IncomingItem::Kind::End:
      co_return Error("Connection closed before auth response");
    case IncomingItem::Kind::Error:
      co_return Error(item.error).context("Failed to receive auth response");
    case IncomingItem::Kind::Binary:
    case IncomingItem::Kind::Close:
      // Not an answer: the exchange ends here, unauthenticated, and the
      // session goes on into its loop.
      co_return ok_status();
    case IncomingItem::Kind::Text:
      break;
  }

  Result<ServerMessage> parsed = protocol::deserialize_server_message(item.data);
  if (!parsed.ok()) co_return std::move(parsed).error().context("Failed to parse auth response");
  ServerMessage& message = *parsed;
  if (auto* error = std::get_if<ServerMessage::Error>(&message.value)) {
    logging::error(kTarget, "Server error during auth: {} - {}", error->code, error->message);
    co_return Error(fmt::format("Server error: {} - {}", error->code, error->message));
  }
  auto* ack = std::get_if<ServerMessage::AuthAck>(&message.value);
  if (ack == nullptr) {
    logging::warn(kTarget, "Unexpected message during auth: {}", protocol::debug_text(message));
    co_return ok_status();
  }
  if (!ack->payload.success) {
    logging::error(kTarget, "Authentication failed: {}", protocol::debug_text(ack->payload.error));
    // An AuthAck that fails without an error text is reported as "Unknown error".
    co_return Error(fmt::format("Authentication failed: {}", ack->payload.error.value_or("Unknown error")));
  }

  // The id may be absent; it is then stored as absent, and the file is written only when an id
  // came.
  const std::optional<protocol::Uuid> agent_id = ack->payload.agent_id;
  logging::info(kTarget, "Authentication successful, agent_id: {}",
                agent_id ? fmt::format("Some({})", agent_id->to_string()) : "None");
  {
    auto connected = co_await state.connected.write();
    *connected = true;
  }
  {
    auto stored = co_await state.agent_id.write();
    *stored = agent_id;
  }
  if (agent_id) write_agent_id_file(options.data_dir, *agent_id);
  co_await notify_status_subscribers(state, true);

  // Only the update this session reported may take the safety net away: a
  // confirmation of anything else leaves it for the update it guards.
  if (ack->payload.update_confirmed && ack->payload.update_confirmed != pending_update_id) {
    logging::warn(kTarget, "Server confirmed update {} but this session reported {}; rollback safety net kept",
                  ack->payload.update_confirmed->to_string(),
                  pending_update_id ? pending_update_id->to_string() : std::string("none"));
  } else if (ack->payload.update_confirmed) {
    logging::info(kTarget, "Server confirmed update success — cleaning up rollback artifacts");
    auto cleanup = actions.cleanup_rollback_artifacts(*ack->payload.update_confirmed);
    co_await std::move(cleanup);
  }

  // This write is bounded by silence_limit rather than reply_timeout, and a stall fails with the
  // no-activity text.
  protocol::NetworkStatePayload network = actions.collect_network_state();
  logging::info(kTarget, "Sending initial network state ({} interfaces)", network.interfaces.size());
  const AgentMessage network_message = AgentMessage::NetworkState{std::move(network)};
  co_return co_await write_message(io, network_message, options.silence_limit,
                                   "Connection timeout: no server activity");
}

}  // namespace kestrum::transport
