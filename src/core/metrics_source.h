// Where the agent's metrics samples come from. The core holds one source for
// the whole run; the telemetry subsystem provides it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "protocol/reports.h"

namespace kestrum {

// Whether a sample moves the traffic baseline. The metrics report owns it:
// another reader that moved it would take traffic away from the next report.
enum class TrafficBaseline { advance, keep };

class MetricsSource {
 public:
  virtual ~MetricsSource() = default;
  // One sample, in the form the server receives it; never fails (a source
  // that cannot be read leaves its fields empty). Its traffic covers the time
  // since the baseline, which `advance` then moves to this sample.
  virtual boost::asio::awaitable<protocol::MetricsPayload> collect(TrafficBaseline baseline) = 0;
};

}  // namespace kestrum
