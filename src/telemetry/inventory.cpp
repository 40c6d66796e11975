#include "telemetry/inventory.h"

#include "core/logging.h"

namespace kestrum {

// The collectors are not part of this build: every source counts as
// unreadable, which leaves every field empty.
boost::asio::awaitable<protocol::InventoryReportPayload> collect_hardware_inventory() {
  logging::warn("kestrum_agent::inventory", "Hardware inventory collection is not available in this version of the agent");
  protocol::InventoryReportPayload inventory;
  inventory.agent_version = KESTRUM_VERSION;
  co_return inventory;
}

}  // namespace kestrum
