#include "service/updater.h"

#include "core/logging.h"

namespace kestrum::updater {

// Self-update is not part of this build: there is never a pending update to
// report, nothing to clean up, and an update request fails, saying so.

boost::asio::awaitable<std::optional<PendingUpdateInfo>> load_pending_update() { co_return std::nullopt; }

boost::asio::awaitable<void> cleanup_rollback_artifacts() { co_return; }

boost::asio::awaitable<void> run_update_task(protocol::UpdatePayload update, transport::OutboundSender sender) {
  logging::error("kestrum_agent::updater", "Self-update is not available in this version of the agent");
  protocol::UpdateResultPayload result;
  result.update_id = update.update_id;
  result.status = protocol::UpdateStatus::Failed;
  result.old_version = KESTRUM_VERSION;
  result.new_version = update.target_version;
  result.error = "Self-update is not available in this version of the agent";
  protocol::AgentMessage message = protocol::AgentMessage::UpdateResult{result};
  co_await sender.push(std::move(message));
}

}  // namespace kestrum::updater
