// The LibreHardwareMonitor process, whose WMI namespace serves the sensors.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/timings.h"

namespace kestrum::platform {
class ChildProcess;
}

namespace kestrum::ohw {

// Owns the program's process for the run; dropping the handle kills it.
class HardwareMonitorHandle {
 public:
  explicit HardwareMonitorHandle(std::unique_ptr<platform::ChildProcess> child);
  HardwareMonitorHandle(HardwareMonitorHandle&&) noexcept;
  HardwareMonitorHandle& operator=(HardwareMonitorHandle&&) noexcept;
  ~HardwareMonitorHandle();

 private:
  void stop();
  std::unique_ptr<platform::ChildProcess> child_;
};

struct MonitorOptions {
  Timings timings = default_timings();
  // The folder that holds "lhm"; the agent executable's own when empty.
  std::filesystem::path agent_dir;
};

// Ends every running LibreHardwareMonitor.exe, starts the one in "lhm" beside
// the executable and gives it a few seconds to publish its sensors. Nothing
// when it is missing or cannot be started; never fails (problems are WARN
// lines beginning "ohw: ").
boost::asio::awaitable<std::optional<HardwareMonitorHandle>> start_hardware_monitor(MonitorOptions options);
boost::asio::awaitable<std::optional<HardwareMonitorHandle>> start_hardware_monitor();

}  // namespace kestrum::ohw
