/*
 * Samples Linux system figures from /proc, /sys, statvfs, getrusage and the login records. Each
 * reader opens its source afresh and keeps no state between calls, apart from ProcessTable's
 * cached sysconf values. Callers derive rates themselves, for example CPU busy share from two
 * read_cpu_times samples. Failures give nullopt, zero or an empty result.
 */
#include "platform/host_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace kestrum::platform {

namespace {

// Gives nullopt when the file is missing or empty; the newline is not kept.
std::optional<std::string> first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

// An interface with a hardware address of all zeros (loopback, tunnels) has
// none.
bool has_hardware_address(const std::string& name) {
  const std::optional<std::string> address = first_line("/sys/class/net/" + name + "/address");
  if (!address || address->empty()) return false;
  // For example, "00:00:00:00:00:00" gives false and "52:54:00:12:34:56" gives true.
  return address->find_first_not_of("0:") != std::string::npos;
}

}  // namespace

std::optional<CpuTimes> read_cpu_times() {
  std::ifstream in("/proc/stat");
  std::string line;
  // Only the first line, the sum over all CPUs, is used. Per-CPU lines such as "cpu0" lack the
  // space after "cpu".
  if (!std::getline(in, line) || line.rfind("cpu ", 0) != 0) return std::nullopt;
  std::istringstream fields(line.substr(4));
  // user nice system idle iowait irq softirq steal; guest time is already
  // counted in user and nice.
  std::uint64_t values[8] = {};
  int read = 0;
  while (read < 8 && fields >> values[read]) ++read;
  if (read < 4) return std::nullopt;
  CpuTimes times;
  // total sums every field read, and idle adds iowait when present. For example, 10 2 5 80 3 0 0 0
  // gives total 100 and idle 83.
  for (int i = 0; i < read; ++i) times.total += values[i];
  times.idle = values[3] + (read > 4 ? values[4] : 0);
  return times;
}

// Scans "Key: value kB" lines, converting KiB to bytes, and stops once both keys are seen. Without
// MemTotal a default reading is returned. Without MemAvailable, available keeps its default.
MemoryReading read_memory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  MemoryReading reading;
  bool have_total = false, have_available = false;
  while (in >> key >> kib) {
    // Consumes the unit and the rest of the line, so the next read starts at a key.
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
  // f_bavail counts blocks free to unprivileged users, so the second value can be below the raw
  // free space. Both values are scaled by f_frsize.
  return DiskReading{static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize,
                     static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize};
}

std::vector<InterfaceTraffic> read_interface_traffic() {
  std::ifstream in("/proc/net/dev");
  std::string line;
  std::vector<InterfaceTraffic> out;
  // Two header lines, then "name: rx_bytes packets ... (8 fields) tx_bytes ...".
  for (int n = 0; std::getline(in, line); ++n) {
    if (n < 2) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The name runs from the first non-blank character to the colon, which drops the padding.
    const std::string name = line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' '));
    if (!has_hardware_address(name)) continue;
    // A missing operstate file does not skip the interface; only "down" does.
    if (first_line("/sys/class/net/" + name + "/operstate").value_or("") == "down") continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t values[9] = {};
    int read = 0;
    while (read < 9 && fields >> values[read]) ++read;
    if (read < 9) continue;
    // Field 0 is received bytes and field 8 is transmitted bytes.
    out.push_back({values[0], values[8]});
  }
  return out;
}

std::uint64_t uptime_ms() {
  std::ifstream in("/proc/uptime");
  double seconds = 0;
  if (!(in >> seconds) || seconds < 0) return 0;
  // For example, "12.345" yields 12345; fractions of a millisecond are dropped.
  return static_cast<std::uint64_t>(seconds * 1000);
}

std::optional<std::string> signed_in_user() {
  // The first user process of the login records; the console has no
  // separate notion here.
  std::optional<std::string> user;
  setutxent();
  while (const utmpx* entry = getutxent()) {
    if (entry->ut_type != USER_PROCESS) continue;
    // ut_user need not be NUL-terminated, hence strnlen.
    std::string name(entry->ut_user, strnlen(entry->ut_user, sizeof entry->ut_user));
    if (!name.empty()) {
      user = std::move(name);
      break;
    }
  }
  endutxent();
  return user;
}

// No input events reach a service here.
std::optional<InputTicks> read_input_ticks() { return std::nullopt; }

std::vector<ProcessReading> ProcessTable::read() {
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  static const long page_size = ::sysconf(_SC_PAGESIZE);
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return {};
  std::vector<ProcessReading> out;
  // Every numeric /proc entry is taken as a process. One that exits before its stat file is read
  // is skipped.
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    const std::optional<std::string> stat = first_line("/proc/" + std::string(entry->d_name) + "/stat");
    if (!stat) continue;
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const std::size_t open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    std::vector<std::string> rest;
    while (fields >> field && rest.size() < 22) rest.push_back(field);
    // After the name: state(0) ... utime(11) stime(12) ... starttime(19) vsize(20) rss(21).
    if (rest.size() < 22) continue;
    ProcessReading p;
    p.pid = static_cast<std::uint32_t>(pid);
    p.name = stat->substr(open + 1, close - open - 1);
    const std::uint64_t cpu_ticks = std::strtoull(rest[11].c_str(), nullptr, 10) + std::strtoull(rest[12].c_str(), nullptr, 10);
    // Ticks become nanoseconds through a whole per-tick factor. At 100 ticks per second a tick is
    // 10000000 ns, so 250 ticks give 2500000000 ns.
    p.cpu_time_ns = ticks_per_second > 0 ? cpu_ticks * (1'000'000'000ull / static_cast<std::uint64_t>(ticks_per_second)) : 0;
    // Left in clock ticks since boot.
    p.start_time = std::strtoull(rest[19].c_str(), nullptr, 10);
    const long long rss = std::strtoll(rest[21].c_str(), nullptr, 10);
    // rss counts pages; 300 pages of 4096 bytes give 1228800 bytes.
    p.memory_bytes = rss > 0 ? static_cast<std::uint64_t>(rss) * static_cast<std::uint64_t>(page_size) : 0;
    out.push_back(std::move(p));
  }
  ::closedir(dir);
  return out;
}

std::chrono::nanoseconds own_processor_time() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return {};
  auto of = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

}  // namespace kestrum::platform
