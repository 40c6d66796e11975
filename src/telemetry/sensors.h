// Temperatures and other hardware sensors of a metrics sample: the WMI
// namespace that LibreHardwareMonitor publishes while it runs, else the
// ACPI thermal zone.
#pragma once

#include <optional>
#include <vector>

#include "protocol/reports.h"

namespace kestrum::metrics {

struct SensorReadings {
  std::optional<float> cpu_temp_celsius;
  std::optional<float> gpu_temp_celsius;
  // Never an empty list.
  std::optional<std::vector<protocol::TemperatureReading>> readings;
  bool operator==(const SensorReadings&) const = default;
};

}  // namespace kestrum::metrics
