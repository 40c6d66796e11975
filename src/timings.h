// Every timing constant of the agent, with the values the product uses as
// defaults. Code that waits takes its timings from its caller, so that tests
// can run minutes of protocol in milliseconds; release builds never change
// these values.
#pragma once

#include <chrono>

namespace kestrum {

using namespace std::chrono_literals;

struct Timings {
  // The agent service's fixed pause between sessions.
  std::chrono::milliseconds service_reconnect_pause = 10s;

  // Server session.
  std::chrono::milliseconds auth_timeout = 10s;
  std::chrono::milliseconds silence_limit = 90s;
  std::chrono::milliseconds heartbeat_interval = 30s;

  // Metrics: the processor load of a sample is measured over this pause.
  std::chrono::milliseconds metrics_cpu_pause = 200ms;
};

// The product's values.
inline const Timings& default_timings() {
  static const Timings timings;
  return timings;
}

}  // namespace kestrum
