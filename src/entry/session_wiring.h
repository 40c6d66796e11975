// The session reaches the subsystems that answer the server only through the
// functions handed to it; this is where the product picks its own.
#pragma once

#include "session/session_actions.h"

namespace kestrum::transport {

SessionActions default_session_actions();

}  // namespace kestrum::transport
