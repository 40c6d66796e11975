#include "telemetry/log_upload.h"

#include "core/logging.h"

namespace kestrum {

// Log upload is not part of this build: a run pushes nothing.
boost::asio::awaitable<void> upload_new_log_lines(transport::OutboundSender) {
  logging::warn("kestrum_agent::log_upload", "log_upload: log upload is not available in this version of the agent");
  co_return;
}

}  // namespace kestrum
