#include "outbound_messages.h"

#include <gtest/gtest.h>

#include "protocol/internal/wire_decls.h"
#include "protocol/record.h"

namespace kestrum::test {

std::optional<protocol::AgentMessage> pop_message(transport::OutboundQueue& queue) {
  std::optional<transport::OutboundFrame> frame = queue.try_pop();
  if (!frame) return std::nullopt;
  if (!frame->text.ok()) {
    ADD_FAILURE() << "a frame that could not be written: " << frame->text.error().message();
    return protocol::AgentMessage{};
  }
  Result<protocol::AgentMessage> message = protocol::read_json<protocol::AgentMessage>(*frame->text);
  if (!message.ok()) {
    ADD_FAILURE() << "a frame that does not read back: " << message.error().message() << "\n" << *frame->text;
    return protocol::AgentMessage{};
  }
  return std::move(message).value();
}

}  // namespace kestrum::test
