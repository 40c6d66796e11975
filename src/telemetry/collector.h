// The metrics collector: the long-lived source of metrics samples, shared by
// every task that samples. Between samples it keeps the processor and
// process baselines (a sample's load covers the time since the latest
// refresh by any caller), the traffic baseline (moved only by the metrics
// report) and the public-address cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/metrics_source.h"
#include "core/timings.h"
#include "platform/host_metrics.h"
#include "protocol/reports.h"
#include "telemetry/public_ip.h"
#include "telemetry/sensors.h"

namespace kestrum::metrics {

// One sample, in the form the server receives it.
using MetricsPayload = protocol::MetricsPayload;

// What the collector reads of the machine.
class HostProbe {
 public:
  virtual ~HostProbe() = default;
  virtual std::optional<platform::CpuTimes> cpu_times() = 0;
  virtual platform::MemoryReading memory() = 0;
  // The first disk of the machine's list: the system disk.
  virtual std::optional<platform::DiskReading> disk() = 0;
  virtual std::vector<platform::InterfaceTraffic> interface_traffic() = 0;
  virtual std::optional<std::string> os_version() = 0;
  virtual std::optional<std::string> host_name() = 0;
  virtual std::uint64_t uptime_ms() = 0;
  virtual std::optional<std::string> signed_in_user() = 0;
  virtual std::optional<platform::InputTicks> input_ticks() = 0;
  virtual std::vector<platform::ProcessReading> processes() = 0;
};

// The machine's own readings.
std::unique_ptr<HostProbe> system_probe();

// Sensor readings of one sample.
using SensorSource = std::function<boost::asio::awaitable<SensorReadings>()>;

struct CollectorOptions {
  Timings timings = default_timings();
  // The machine's when empty.
  std::unique_ptr<HostProbe> probe;
  // read_hardware_sensors with the timings' bound when empty.
  SensorSource sensors;
  // The product's echo services when empty; the timings' time-out and cache
  // lifetime unless set.
  std::optional<PublicIpOptions> public_ip;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// used / total x 100 in 32-bit arithmetic, 0 when the total is 0.
float percent_of(std::uint64_t used, std::uint64_t total);

// Whole seconds between the last input and now, right across the wrap of the
// 32-bit tick count.
std::uint64_t idle_seconds(const platform::InputTicks& ticks);

// The ten busiest processes by processor and by memory, from the table in the
// source's order with each process's load; both absent for an empty table.
struct TopProcesses {
  std::optional<std::vector<protocol::ProcessInfo>> by_cpu;
  std::optional<std::vector<protocol::ProcessInfo>> by_memory;
};
TopProcesses top_processes(const std::vector<protocol::ProcessInfo>& table);

class MetricsCollector final : public MetricsSource {
 public:
  // Takes the first processor reading and the traffic baseline, against
  // which the first sample is measured.
  explicit MetricsCollector(CollectorOptions options = {});
  explicit MetricsCollector(const Timings& timings);
  MetricsCollector(const MetricsCollector&) = delete;
  MetricsCollector& operator=(const MetricsCollector&) = delete;

  // Never fails: a source that cannot be read leaves its fallback. Several
  // callers may sample at the same time; no lock is held while suspended.
  boost::asio::awaitable<MetricsPayload> collect(TrafficBaseline baseline) override;

 private:
  using ProcessKey = std::pair<std::uint32_t, std::uint64_t>;
  void refresh_cpu();  // host_mutex_ held
  std::vector<protocol::ProcessInfo> refresh_processes();  // host_mutex_ held
  void fill_traffic(MetricsPayload& sample, TrafficBaseline baseline);

  const Timings timings_;
  const std::unique_ptr<HostProbe> probe_;
  const SensorSource sensors_;
  const std::function<std::chrono::steady_clock::time_point()> now_;
  PublicIpLookup public_ip_;

  std::mutex host_mutex_;
  std::optional<platform::CpuTimes> previous_cpu_;
  std::optional<platform::CpuTimes> latest_cpu_;
  std::map<ProcessKey, std::uint64_t> previous_process_cpu_;
  std::optional<std::chrono::steady_clock::time_point> previous_process_refresh_;

  std::mutex traffic_mutex_;
  std::uint64_t prev_rx_total_ = 0;
  std::uint64_t prev_tx_total_ = 0;
};

}  // namespace kestrum::metrics
