// Where the agent's metrics samples come from. The core holds one source for
// the whole run; the telemetry subsystem provides it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "protocol/reports.h"

namespace kestrum {

class MetricsSource {
 public:
  virtual ~MetricsSource() = default;
  // One sample, in the form the server receives it; never fails (a source
  // that cannot be read leaves its fields empty).
  virtual boost::asio::awaitable<protocol::MetricsPayload> collect() = 0;
};

}  // namespace kestrum
