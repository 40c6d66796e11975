#include "actions/users.h"

#include "core/logging.h"

namespace kestrum::users {

namespace {
constexpr std::string_view kTarget = "kestrum_agent::users";
}

// User accounts are not part of this build: the inventory comes back in its
// failure form and every action fails, saying so.

boost::asio::awaitable<protocol::UserInventory> collect_user_inventory() {
  logging::error(kTarget, "[ERROR] User inventory collection is not available in this version of the agent");
  protocol::UserInventory inventory;
  inventory.domain_join_type = "none";
  co_return inventory;
}

bool user_inventory_due(std::uint64_t) { return true; }

void record_user_inventory_time() {}

boost::asio::awaitable<protocol::UserActionResultPayload> run_user_action(protocol::UserActionPayload action) {
  protocol::UserActionResultPayload result;
  result.action_id = action.action_id;
  result.success = false;
  result.message = "[ERROR] User account actions are not available in this version of the agent";
  co_return result;
}

}  // namespace kestrum::users
