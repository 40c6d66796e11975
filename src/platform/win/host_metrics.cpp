#include "platform/host_metrics.h"

#include <windows.h>

#include <string>

namespace kestrum::platform {

namespace {
std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
}  // namespace

std::optional<CpuTimes> read_cpu_times() {
  FILETIME idle{}, kernel{}, user{};
  if (!GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  // Kernel time includes the idle time.
  return CpuTimes{ticks(idle), ticks(kernel) + ticks(user)};
}

MemoryReading read_memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return {};
  return {status.ullTotalPhys, status.ullAvailPhys};
}

std::optional<DiskReading> read_system_disk() {
  wchar_t windows_dir[MAX_PATH + 1] = {};
  const UINT len = GetSystemWindowsDirectoryW(windows_dir, MAX_PATH + 1);
  std::wstring root = L"C:\\";
  if (len >= 3 && len <= MAX_PATH && windows_dir[1] == L':') root.assign(windows_dir, 3);
  ULARGE_INTEGER available{}, total{}, total_free{};
  if (!GetDiskFreeSpaceExW(root.c_str(), &available, &total, &total_free)) return std::nullopt;
  return DiskReading{total.QuadPart, available.QuadPart};
}

}  // namespace kestrum::platform
