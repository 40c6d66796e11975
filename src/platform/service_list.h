// The machine's Windows services as the Service Control Manager lists them.
// Elsewhere a stand-in that has none to list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace kestrum::platform {

struct ServiceEntry {
  std::string name;
  std::string display_name;
  std::uint32_t state = 0;       // SERVICE_STOPPED (1) .. SERVICE_PAUSED (7)
  std::uint32_t start_type = 0;  // SERVICE_BOOT_START (0) .. SERVICE_DISABLED (4)
};

// Every Win32 service, in the manager's order. A service whose configuration
// cannot be read keeps the start type 0xFFFFFFFF. Blocks: call it on the
// blocking pool.
Result<std::vector<ServiceEntry>> list_services();

}  // namespace kestrum::platform
