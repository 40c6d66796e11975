#include "telemetry/checks.h"

namespace kestrum {

// Checks are not part of this build: each is reported as failing, saying so.
boost::asio::awaitable<CheckOutcome> run_check(protocol::CheckPayload check) {
  CheckOutcome outcome;
  outcome.status = "failing";
  outcome.message = "Check type '" + check.check_type + "' is not available in this version of the agent";
  co_return outcome;
}

}  // namespace kestrum
