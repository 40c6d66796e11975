// The LibreHardwareMonitor process that serves the temperature sensors.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

namespace kestrum::ohw {

// Owns the LibreHardwareMonitor child of a run; dropping the handle kills it.
class HardwareMonitorHandle {
 public:
  HardwareMonitorHandle() = default;
  HardwareMonitorHandle(HardwareMonitorHandle&&) noexcept = default;
  HardwareMonitorHandle& operator=(HardwareMonitorHandle&&) noexcept = default;
  ~HardwareMonitorHandle() = default;
};

// Starts the program from "lhm" beside the executable; nothing when it is
// missing or cannot be started. Never fails: problems are WARN lines
// beginning "ohw: ".
boost::asio::awaitable<std::optional<HardwareMonitorHandle>> start_hardware_monitor();

}  // namespace kestrum::ohw
