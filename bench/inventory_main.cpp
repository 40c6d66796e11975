// One full hardware and software inventory, timed: wall time and processor
// time of the whole process per collection. Built natively and as a Windows
// program (run under Wine by bench/inventory).
#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/runtime.h"
#include "telemetry/inventory.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  kestrum::Runtime runtime(2);
  // The first collection also pays for setting up COM and WMI.
  for (int i = 0; i <= runs; ++i) {
    const auto wall0 = std::chrono::steady_clock::now();
    const std::clock_t cpu0 = std::clock();
    const kestrum::protocol::InventoryReportPayload inv = runtime.block_on(kestrum::collect_hardware_inventory());
    const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
    const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    std::printf("%s wall %.1f ms, processor %.1f ms (%zu services, %zu programs, %zu disks)\n",
                i == 0 ? "first " : "later ", wall_ms, cpu_ms, inv.services.size(), inv.installed_software.size(),
                inv.disks.size());
  }
}
