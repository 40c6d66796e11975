/*
 * Turns two cumulative processor-time readings into a busy percentage.
 */
#include "platform/host_metrics.h"

namespace kestrum::platform {

float cpu_usage_percent(const CpuTimes& before, const CpuTimes& after) {
  // Counters that stood still or went backwards give 0.
  if (after.total <= before.total) return 0.0f;
  const std::uint64_t total = after.total - before.total;
  const std::uint64_t idle = after.idle >= before.idle ? after.idle - before.idle : 0;
  // For example, a total of 1000 with 250 idle gives 75.
  const std::uint64_t busy = idle >= total ? 0 : total - idle;
  return static_cast<float>(static_cast<double>(busy) / static_cast<double>(total) * 100.0);
}

}  // namespace kestrum::platform
