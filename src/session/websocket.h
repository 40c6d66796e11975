// The WebSocket session with the management server.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "platform/tls.h"
#include "timings.h"

namespace kestrum {
struct AgentState;
}

namespace kestrum::transport {

struct SessionActions;

// One session from connect to close, with the server address, credential and
// host-name override of state.config. Success when the server closed the
// connection; otherwise an error whose outermost message is one of the
// session's failure texts ("Failed to connect to WebSocket server",
// "Authentication timeout", ...). Sets `connected` in the state after
// authenticating and clears it when the session ends.
boost::asio::awaitable<Status> run_websocket_session(std::shared_ptr<AgentState> state,
                                                     const Timings& timings = default_timings());

// What a test may change about a session beside its timings.
struct SessionOptions {
  Timings timings;
  platform::TlsClientOptions tls;
  // The subsystems' own functions when empty.
  std::shared_ptr<const SessionActions> actions;
  // Where agent-id.txt goes; the agent's data folder when empty.
  std::filesystem::path data_dir;
};

boost::asio::awaitable<Status> run_websocket_session(std::shared_ptr<AgentState> state, SessionOptions options);

}  // namespace kestrum::transport
