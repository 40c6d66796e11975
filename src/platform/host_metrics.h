// Readings of the machine for the metrics sample: processor, memory, the
// system disk, interface traffic, uptime, the signed-in user, input idle time
// and the process table.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrum::platform {

// Cumulative processor time of all processors since start-up, in the
// system's own units. Usage is measured between two readings.
struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};
std::optional<CpuTimes> read_cpu_times();

// Processor time, user and kernel together, used by this process so far.
std::chrono::nanoseconds own_processor_time();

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

// Cumulative byte counters of one interface.
struct InterfaceTraffic {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};
// The interfaces that have a hardware address, are not disconnected and
// report a link speed in at least one direction (elsewhere: those with a
// hardware address that are not down). Empty when the table cannot be read.
std::vector<InterfaceTraffic> read_interface_traffic();

// Milliseconds since the operating system started.
std::uint64_t uptime_ms();

// The user of the active console session, else the user of the first
// interactive logon session; nothing when nobody is signed in.
std::optional<std::string> signed_in_user();

// The 32-bit millisecond tick counts of now and of the last input event of
// the agent's session; nothing when the input time cannot be read.
struct InputTicks {
  std::uint32_t now = 0;
  std::uint32_t last_input = 0;
};
std::optional<InputTicks> read_input_ticks();

// One process of the table.
struct ProcessReading {
  std::uint32_t pid = 0;
  // With the pid, tells a process from a later one that reuses its id.
  std::uint64_t start_time = 0;
  std::string name;
  // Processor time used since the process started, in nanoseconds.
  std::uint64_t cpu_time_ns = 0;
  // Resident memory (Windows: the working set).
  std::uint64_t memory_bytes = 0;
  // The owner's security identifier ("S-1-5-18"); nothing when it cannot be
  // read or the system has none.
  std::optional<std::string> owner;
};

// Reads the process table. Owners are looked up once per process and kept
// while the process lives, since asking for them is the costly part.
class ProcessTable {
 public:
  // Empty when the table cannot be read.
  std::vector<ProcessReading> read();

 private:
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::optional<std::string>> owners_;
};

}  // namespace kestrum::platform
