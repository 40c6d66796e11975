#include "transport/websocket.h"

#include <atomic>

#include "logging.h"
#include "state.h"

namespace kestrum::transport {

// The session is not part of this build yet: every attempt fails at once, and
// the reconnect loop pauses and tries again.
boost::asio::awaitable<Status> run_websocket_session(std::shared_ptr<AgentState>, const Timings&) {
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    logging::warn("kestrum_agent::transport::websocket",
                  "WebSocket session not available in this build; every connection attempt fails");
  co_return Error("the WebSocket session is not built yet").context("Failed to connect to WebSocket server");
}

}  // namespace kestrum::transport
