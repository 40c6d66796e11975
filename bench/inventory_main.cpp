// One full hardware and software inventory, timed: wall time and processor
// time of the whole process per collection (the process's own user and
// kernel times, not the clock). Built natively and as a Windows
// program (run under Wine by bench/inventory).
#include <chrono>
#include <cstdio>

#include "core/runtime.h"
#include "platform/host_metrics.h"
#include "telemetry/inventory.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  kestrum::Runtime runtime(2);
  // The first collection also pays for setting up COM and WMI.
  for (int i = 0; i <= runs; ++i) {
    const auto wall0 = std::chrono::steady_clock::now();
    const auto cpu0 = kestrum::platform::own_processor_time();
    const kestrum::protocol::InventoryReportPayload inv = runtime.block_on(kestrum::collect_hardware_inventory());
    const double cpu_ms =
        std::chrono::duration<double, std::milli>(kestrum::platform::own_processor_time() - cpu0).count();
    const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    std::printf("%s wall %.1f ms, processor %.1f ms (%zu services, %zu programs, %zu disks)\n",
                i == 0 ? "first " : "later ", wall_ms, cpu_ms, inv.services.size(), inv.installed_software.size(),
                inv.disks.size());
  }
}
