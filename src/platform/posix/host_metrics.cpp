#include "platform/host_metrics.h"

#include <sys/statvfs.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kestrum::platform {

std::optional<CpuTimes> read_cpu_times() {
  std::ifstream in("/proc/stat");
  std::string line;
  if (!std::getline(in, line) || line.rfind("cpu ", 0) != 0) return std::nullopt;
  std::istringstream fields(line.substr(4));
  // user nice system idle iowait irq softirq steal; guest time is already
  // counted in user and nice.
  std::uint64_t values[8] = {};
  int read = 0;
  while (read < 8 && fields >> values[read]) ++read;
  if (read < 4) return std::nullopt;
  CpuTimes times;
  for (int i = 0; i < read; ++i) times.total += values[i];
  times.idle = values[3] + (read > 4 ? values[4] : 0);
  return times;
}

MemoryReading read_memory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  MemoryReading reading;
  bool have_total = false, have_available = false;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemTotal:") {
      reading.total = kib * 1024;
      have_total = true;
    } else if (key == "MemAvailable:") {
      reading.available = kib * 1024;
      have_available = true;
    }
    if (have_total && have_available) break;
  }
  if (!have_total) return {};
  return reading;
}

std::optional<DiskReading> read_system_disk() {
  struct statvfs fs {};
  if (::statvfs("/", &fs) != 0) return std::nullopt;
  return DiskReading{static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize,
                     static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize};
}

}  // namespace kestrum::platform
