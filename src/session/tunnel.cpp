/*
 * Keeps the one tunnel session of a WebSocket session in a TunnelSlot and turns the server's open,
 * close and data requests into replies. The open and close functions change the slot and return an
 * error text. The handle_ functions call them, log, and answer through the ReplySink, so callers
 * must pass the same slot to each. force_close_tunnel_session empties the slot and sends no reply.
 */
#include "session/tunnel.h"

#include "core/logging.h"

namespace kestrum::tunnel {

namespace {

constexpr std::string_view kTunnel = "kestrum_agent::tunnel";
constexpr std::string_view kSession = "kestrum_agent::transport::websocket";

}  // namespace

// A second open while one session is active fails and leaves the existing session, with its id and
// channels, untouched.
Result<std::monostate> open_tunnel_session(TunnelSlot& slot, const std::string& session_id,
                                           const protocol::Uuid& tech_id) {
  if (slot) {
    logging::warn(kTunnel, "Tunnel open rejected: session {} already active", slot->session_id);
    return Error(fmt::format("Tunnel session {} already active", slot->session_id));
  }
  logging::info(kTunnel, "Opening tunnel session: {} (tech: {})", session_id, tech_id.to_string());
  // The new session starts with no channels; the channel count logged at close comes from this
  // map.
  slot = TunnelSession{session_id, tech_id, {}};
  return std::monostate{};
}

Result<std::monostate> close_tunnel_session(TunnelSlot& slot, const std::string& session_id) {
  if (!slot) {
    logging::warn(kTunnel, "Tunnel close ignored: no active session");
    return Error("No active tunnel session");
  }
  // A close for a different id fails without logging and keeps the active session open.
  if (slot->session_id != session_id)
    return Error(fmt::format("Session ID mismatch: expected {}, got {}", slot->session_id, session_id));
  logging::info(kTunnel, "Closing tunnel session: {} ({} channels active)", session_id, slot->channels.size());
  slot.reset();
  return std::monostate{};
}

void force_close_tunnel_session(TunnelSlot& slot) {
  if (!slot) return;
  logging::info(kTunnel, "Force closing tunnel session: {}", slot->session_id);
  slot.reset();
}

void handle_tunnel_open(TunnelSlot& slot, const std::string& session_id, const protocol::Uuid& tech_id,
                        ReplySink& replies) {
  Result<std::monostate> opened = open_tunnel_session(slot, session_id, tech_id);
  // Success is answered with TunnelReady. A Lost outcome is only logged, and the session stays
  // open.
  if (opened.ok()) {
    logging::info(kSession, "Tunnel opened successfully: {}", session_id);
    if (replies.reply(protocol::AgentMessage::TunnelReady{session_id}) == ReplyOutcome::Lost)
      logging::error(kSession, "Failed to send TunnelReady message: {}", "channel closed");
    return;
  }
  const std::string& text = opened.error().message();
  logging::error(kSession, "Failed to open tunnel: {}", text);
  // Failure is answered with a TunnelError tagged "system"; the outcome of this reply is not
  // checked.
  replies.reply(protocol::AgentMessage::TunnelError{"system", "Failed to open tunnel: " + text});
}

void handle_tunnel_close(TunnelSlot& slot, const std::string& session_id, ReplySink& replies) {
  Result<std::monostate> closed = close_tunnel_session(slot, session_id);
  if (closed.ok()) {
    logging::info(kSession, "Tunnel closed successfully: {}", session_id);
    return;
  }
  const std::string& text = closed.error().message();
  logging::warn(kSession, "Error closing tunnel: {}", text);
  replies.reply(protocol::AgentMessage::TunnelError{"system", "Failed to close tunnel: " + text});
}

void handle_tunnel_data(const std::string& channel_id, const protocol::TunnelDataPayload& data, ReplySink& replies) {
  // Only a Terminal payload gets an answer: the fixed not-implemented text on stderr with exit
  // code -1, and nothing is run. Any other payload is logged and dropped.
  if (const auto* terminal = std::get_if<protocol::TunnelDataPayload::Terminal>(&data.value)) {
    logging::info(kSession, "Terminal command on channel {}: {}", channel_id, terminal->command);
    protocol::TunnelDataPayload::TerminalOutput output;
    output.stderr_text = std::string(kTerminalNotImplemented);
    output.exit_code = -1;
    replies.reply(protocol::AgentMessage::TunnelData{channel_id, protocol::TunnelDataPayload{std::move(output)}});
    return;
  }
  logging::warn(kSession, "Received TerminalOutput on agent (unexpected)");
}

}  // namespace kestrum::tunnel
