// The WebSocket session with the management server.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/tls.h"
#include "core/timings.h"

namespace kestrum {
struct AgentState;
}

namespace kestrum::transport {

struct SessionActions;

// What a session is given: its timings and TLS options, and the functions of
// the subsystems that answer the server (the entry hands the product's own).
struct SessionOptions {
  Timings timings;
  platform::TlsClientOptions tls;
  std::shared_ptr<const SessionActions> actions;
  // Where agent-id.txt goes; the agent's data folder when empty.
  std::filesystem::path data_dir;
};

// One session from connect to close, with the server address, credential and
// host-name override of state.config. Success when the server closed the
// connection; otherwise an error whose outermost message is one of the
// session's failure texts ("Failed to connect to WebSocket server",
// "Authentication timeout", ...). Sets `connected` in the state after
// authenticating and clears it when the session ends.
boost::asio::awaitable<Status> run_websocket_session(std::shared_ptr<AgentState> state, SessionOptions options);

}  // namespace kestrum::transport
