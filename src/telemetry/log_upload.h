// Upload of the agent's own new log lines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "session/outbound.h"

namespace kestrum {

// One upload run: pushes one log_upload message with the lines written since
// the last upload, or none.
boost::asio::awaitable<void> upload_new_log_lines(transport::OutboundSender sender);

}  // namespace kestrum
