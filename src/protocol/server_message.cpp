/*
 * Reads a ServerMessage from one frame's text through the Codec declared in the wire declarations,
 * and gives the wire tag and the log-line forms by handing each value to that codec or to
 * debug_text_of.
 */
#include "protocol/server_message.h"

#include "protocol/internal/wire_decls.h"

namespace kestrum::protocol {

std::string_view ServerMessage::tag() const { return Codec<ServerMessage>::wire_name(*this); }

Result<ServerMessage> deserialize_server_message(std::string_view text) {
  JsonReader r(text);
  ServerMessage m;
  // Text left after a complete message also fails, so one frame must hold exactly one message; the
  // reader's recorded error becomes the result.
  if (!Codec<ServerMessage>::read(r, m) || !r.end()) return r.take_error().to_error();
  return m;
}

std::string debug_text(const ServerMessage& message) { return debug_text_of(message); }
std::string debug_text(const CommandType& type) { return debug_text_of(type); }
std::string_view debug_text(CommandContext context) {
  return context == CommandContext::System ? "System" : "UserSession";
}
std::string debug_text(const UserActionType& action) { return debug_text_of(action); }
std::string debug_text(const TunnelDataPayload& data) { return debug_text_of(data); }
std::string debug_text(const std::optional<Uuid>& id) { return debug_text_of(id); }
std::string debug_text(const std::optional<std::string>& text) { return debug_text_of(text); }

}  // namespace kestrum::protocol
