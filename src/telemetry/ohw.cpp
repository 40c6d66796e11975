#include "telemetry/ohw.h"

#include "core/logging.h"

namespace kestrum::ohw {

// The sensor program's supervision is not part of this build yet.
boost::asio::awaitable<std::optional<HardwareMonitorHandle>> start_hardware_monitor() {
  logging::warn("kestrum_agent::ohw", "ohw: hardware monitor not available in this build; LibreHardwareMonitor not started");
  co_return std::nullopt;
}

}  // namespace kestrum::ohw
