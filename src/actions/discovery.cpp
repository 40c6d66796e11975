#include "actions/discovery.h"

#include "core/logging.h"

namespace kestrum::discovery {

// Scanning is not part of this build. A scan ends as one whose target list
// held nothing to scan: no result and a completion with nothing found.
boost::asio::awaitable<void> run_discovery_scan(protocol::Uuid scan_id, protocol::DiscoveryScanConfig,
                                                transport::OutboundSender sender) {
  logging::warn("kestrum_agent::discovery",
                "Network discovery is not available in this version of the agent; scan {} reports no devices",
                scan_id.to_string());
  protocol::DiscoveryCompletePayload complete;
  complete.scan_id = scan_id;
  protocol::AgentMessage message = protocol::AgentMessage::DiscoveryComplete{complete};
  co_await sender.push(std::move(message));
}

}  // namespace kestrum::discovery
