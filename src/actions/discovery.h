// Network discovery scans.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "protocol/server_message.h"
#include "protocol/uuid.h"
#include "session/outbound.h"

namespace kestrum::discovery {

// Pushes one discovery_result per device found, then discovery_complete.
boost::asio::awaitable<void> run_discovery_scan(protocol::Uuid scan_id, protocol::DiscoveryScanConfig config,
                                                transport::OutboundSender sender);

}  // namespace kestrum::discovery
