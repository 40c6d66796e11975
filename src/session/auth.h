// The first exchange of every session: auth out, auth_ack back within the
// time limit, then the agent id, the connected flag, the tray subscribers,
// the clean-up of a confirmed update and the first network_state.
#pragma once

#include <chrono>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "session/session_actions.h"

namespace kestrum {
struct AgentState;
}

namespace kestrum::transport {

class SessionIo;

struct AuthOptions {
  std::chrono::milliseconds reply_timeout;
  // Bounds the write of the first network state after the reply.
  std::chrono::milliseconds silence_limit;
  std::filesystem::path data_dir;  // where agent-id.txt is written
  const SessionActions* actions = nullptr;
};

// Success also when the server's first reply is not auth_ack (the session
// then goes on unauthenticated, as the protocol has it).
boost::asio::awaitable<Status> authenticate_session(SessionIo& io, AgentState& state, const AuthOptions& options);

}  // namespace kestrum::transport
