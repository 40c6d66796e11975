// Monitoring checks: one check definition in, one outcome out. Never fails as
// a call: a check that cannot be carried out is failing.
#pragma once

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/timings.h"
#include "protocol/server_message.h"
#include "session/session_actions.h"
#include "session/task_gate.h"

namespace kestrum {

// The script runner that script checks use (the session's own).
using ScriptRunner = decltype(transport::SessionActions::execute_script);

// A definition that is still running (or waiting for its place) from an
// earlier call is not started again: the call gets that run's outcome and
// takes no place of its own. A new run waits for a place of `places` first,
// when given; nothing when the gate refused it (its session has ended).
boost::asio::awaitable<std::optional<CheckOutcome>> run_check(
    protocol::CheckPayload check, ScriptRunner run_script, const Timings& timings = default_timings(),
    std::optional<transport::TaskGate> places = std::nullopt);

// What `sc.exe query` said of a service.
struct ServiceQuery {
  enum class State { Running, Stopped, NotFound, Other } state = State::NotFound;
  std::string other;  // the state text of Other
};
// `exit_code` none: sc.exe could not be run.
ServiceQuery classify_service_query(std::optional<std::int32_t> exit_code, std::string_view output);

// The ping statistics line of ping's output, or "Ping complete".
std::string ping_summary(std::string_view output);

}  // namespace kestrum
