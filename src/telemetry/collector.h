// The metrics collector: the long-lived source of metrics samples, shared by
// every task that reports them. It keeps the processor baseline between
// samples, so the load of a sample covers the time since the latest refresh
// by any caller.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/metrics_source.h"
#include "platform/host_metrics.h"
#include "protocol/reports.h"
#include "core/timings.h"

namespace kestrum::metrics {

// One sample, in the form the server receives it.
using MetricsPayload = protocol::MetricsPayload;

// used / total x 100 in 32-bit arithmetic, 0 when the total is 0.
float percent_of(std::uint64_t used, std::uint64_t total);

class MetricsCollector final : public MetricsSource {
 public:
  // Takes the first processor reading, against which the first sample's
  // load is measured.
  explicit MetricsCollector(const Timings& timings = default_timings());
  MetricsCollector(const MetricsCollector&) = delete;
  MetricsCollector& operator=(const MetricsCollector&) = delete;

  // One sample of the processor, memory and system disk, with the time it
  // was taken; never fails (a source that cannot be read leaves its fields
  // at zero). Several callers may sample at the same time; no lock is held
  // across the pause.
  boost::asio::awaitable<MetricsPayload> collect() override;

 private:
  void refresh_cpu();  // host_info_mutex_ held

  Timings timings_;
  std::mutex host_info_mutex_;
  std::optional<platform::CpuTimes> previous_cpu_;
  std::optional<platform::CpuTimes> latest_cpu_;
};

}  // namespace kestrum::metrics
