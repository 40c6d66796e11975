// Temperatures and other hardware sensors of a metrics sample: the WMI
// namespace that LibreHardwareMonitor publishes while it runs, else the
// ACPI thermal zone.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/reports.h"

namespace kestrum::metrics {

struct SensorReadings {
  std::optional<float> cpu_temp_celsius;
  std::optional<float> gpu_temp_celsius;
  // Never an empty list.
  std::optional<std::vector<protocol::TemperatureReading>> readings;
  bool operator==(const SensorReadings&) const = default;
};

// Never fails: each query is bounded by `timeout`; a failed or empty sensor
// query is a WARN line beginning "lhm: " and the thermal zone answers
// instead; a thermal zone that gives nothing leaves all three absent.
boost::asio::awaitable<SensorReadings> read_hardware_sensors(std::chrono::milliseconds timeout);

}  // namespace kestrum::metrics
