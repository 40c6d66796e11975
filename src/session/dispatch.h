// The dispatcher: acts on one text frame from the server once the session is
// authenticated. It logs, handles the message itself (with at most a short
// reply), or starts a task that does the work and answers on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "session/running_commands.h"
#include "platform/error.h"
#include "session/outbound.h"
#include "session/session_tasks.h"
#include "session/task_gate.h"
#include "session/tunnel.h"

namespace kestrum {
struct AgentState;
namespace protocol {
class Value;
}
}  // namespace kestrum

namespace kestrum::transport {

// What one dispatcher call receives from the session.
struct SessionContext {
  std::string_view text;
  const OutboundSender& sender;  // cloned for every task started
  ReplySink& replies;            // the dispatcher's own replies
  tunnel::TunnelSlot& tunnel;
  std::shared_ptr<commands::RunningCommands> running;
  std::shared_ptr<AgentState> state;
  UserInventoryInterval user_inventory_interval;
  Actions actions;
  boost::asio::any_io_executor task_executor;  // where started tasks run
  RequestTaskLimits& limits;                   // the session's, for every task started
};

// Fails only when the frame is not a server message ("Failed to parse server
// message", over the reader's error).
boost::asio::awaitable<Status> handle_server_message(SessionContext& context);

// Reads the live settings and, when they read, stores them whole.
boost::asio::awaitable<void> apply_config_update(const protocol::Value& payload, AgentState& state,
                                                 std::atomic<std::uint64_t>& user_inventory_interval);

}  // namespace kestrum::transport
