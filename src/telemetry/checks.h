// Monitoring checks: one check definition in, one outcome out. Never fails as
// a call: a check that cannot be carried out is failing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "protocol/server_message.h"
#include "session/session_actions.h"

namespace kestrum {

boost::asio::awaitable<CheckOutcome> run_check(protocol::CheckPayload check);

}  // namespace kestrum
