// The agent's identity from the registry values an installer package wrote
// (HKLM\SOFTWARE\Kestrum: SiteId, AgentKey), enrolling with the server when a
// site code has no agent key yet.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "config.h"
#include "error.h"

namespace kestrum::enroll {

// A complete configuration built from the registry identity; nothing when
// there is none (the caller then reads its configuration file). The only
// error is "Failed to persist agent key to registry".
boost::asio::awaitable<Result<std::optional<AgentConfig>>> load_registry_config();

}  // namespace kestrum::enroll
