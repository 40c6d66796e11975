// Monitoring checks: one check definition in, one outcome out. Never fails as
// a call: a check that cannot be carried out is failing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "protocol/server_message.h"

namespace kestrum {

struct CheckOutcome {
  std::string status;  // "passing", "warning" or "failing"
  std::optional<double> value;
  std::string message;  // sent as more_info
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
  std::optional<std::int32_t> exit_code;
};

boost::asio::awaitable<CheckOutcome> run_check(protocol::CheckPayload check);

}  // namespace kestrum
