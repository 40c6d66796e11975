// What a session's outbound queue holds, read back as messages from the text
// the session would write.
#pragma once

#include <optional>

#include "protocol/agent_message.h"
#include "session/outbound.h"

namespace kestrum::test {

// Takes the next frame, as the session loop would, and reads it back; a
// frame that does not read back fails the test.
std::optional<protocol::AgentMessage> pop_message(transport::OutboundQueue& queue);

}  // namespace kestrum::test
