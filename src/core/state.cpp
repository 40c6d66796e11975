/*
 * Builds the agent state and pushes connection changes to the tray subscribers.
 */
#include "core/state.h"

#include <algorithm>

namespace kestrum {

AgentState::AgentState(const AgentConfig& config_, std::unique_ptr<MetricsSource> metrics_)
    : config(clone_agent_config(config_)), metrics(std::move(metrics_)) {}

boost::asio::awaitable<void> notify_status_subscribers(AgentState& state, bool connected) {
  auto subscribers = co_await state.status_subscribers.write();
  // A false try_send means the client is gone, so erase_if drops it in the same pass.
  std::erase_if(*subscribers, [connected](const StatusSender& s) { return !s->try_send(connected); });
}

}  // namespace kestrum
