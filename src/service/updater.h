// What the session needs of the self-updater: the record of an update that
// awaits the server's confirmation, the clean-up after a confirmation, and
// the update task.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "protocol/server_message.h"
#include "protocol/uuid.h"
#include "session/outbound.h"
#include "session/session_actions.h"

namespace kestrum::updater {

// The update recorded in pending-update.json, when it applied; nothing else.
boost::asio::awaitable<std::optional<PendingUpdateInfo>> load_pending_update();

// Removes the rollback safety net of a confirmed update; never fails.
boost::asio::awaitable<void> cleanup_rollback_artifacts();

// Runs one update and reports its progress through update_result messages.
boost::asio::awaitable<void> run_update_task(protocol::UpdatePayload update, transport::OutboundSender sender);

}  // namespace kestrum::updater
