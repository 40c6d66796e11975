// Tunnel sessions: at most one open tunnel per WebSocket session, opened and
// closed on the server's request. Terminal traffic over a tunnel is answered
// with a fixed reply; nothing is run.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "protocol/tunnel.h"
#include "protocol/uuid.h"
#include "session/outbound.h"

namespace kestrum::tunnel {

struct TunnelChannel {};

struct TunnelSession {
  std::string session_id;
  protocol::Uuid tech_id;
  std::map<std::string, TunnelChannel> channels;
};

using TunnelSlot = std::optional<TunnelSession>;

using transport::ReplyOutcome;
using transport::ReplySink;

// On failure the text of the error.
Result<std::monostate> open_tunnel_session(TunnelSlot& slot, const std::string& session_id,
                                           const protocol::Uuid& tech_id);
Result<std::monostate> close_tunnel_session(TunnelSlot& slot, const std::string& session_id);
// At the end of the WebSocket session.
void force_close_tunnel_session(TunnelSlot& slot);

void handle_tunnel_open(TunnelSlot& slot, const std::string& session_id, const protocol::Uuid& tech_id,
                        ReplySink& replies);
void handle_tunnel_close(TunnelSlot& slot, const std::string& session_id, ReplySink& replies);
void handle_tunnel_data(const std::string& channel_id, const protocol::TunnelDataPayload& data, ReplySink& replies);

inline constexpr std::string_view kTerminalNotImplemented = "Terminal execution not yet implemented (Phase 2)";

}  // namespace kestrum::tunnel
