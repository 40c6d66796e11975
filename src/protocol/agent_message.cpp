#include "protocol/agent_message.h"

#include "protocol/internal/wire_decls.h"

namespace kestrum::protocol {

std::string_view AgentMessage::tag() const { return Codec<AgentMessage>::wire_name(*this); }

Result<std::string> serialize_agent_message(const AgentMessage& message) {
  std::string out;
  out.reserve(256);
  Codec<AgentMessage>::write(out, message);
  return out;
}

std::string_view update_status_name(UpdateStatus status) { return Codec<UpdateStatus>::wire_name(status); }

}  // namespace kestrum::protocol
