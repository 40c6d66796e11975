// Quick readings of the machine's processor, memory and system disk.
#pragma once

#include <cstdint>
#include <optional>

namespace kestrum::platform {

// Cumulative processor time of all processors since start-up, in the
// system's own units. Usage is measured between two readings.
struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};
std::optional<CpuTimes> read_cpu_times();

// Busy share of the processors between two readings, 0 to 100; 0 when no
// time passed between them.
float cpu_usage_percent(const CpuTimes& before, const CpuTimes& after);

// Physical memory in bytes; zeros when it cannot be read.
struct MemoryReading {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
MemoryReading read_memory();

// Size and free space in bytes of the disk that holds the operating system
// (the Windows drive; "/" elsewhere). Nothing when it cannot be read.
struct DiskReading {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
std::optional<DiskReading> read_system_disk();

}  // namespace kestrum::platform
