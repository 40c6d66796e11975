/*
 * Samples host and process metrics on Windows: processor, memory, system disk and network
 * counters, uptime, last input time, the signed-in user and a process table. Each reader makes its
 * own query and returns an empty or absent result on failure instead of an error.
 * ProcessTable::read walks the kernel's process list and caches owner SIDs in owners_, keyed by
 * pid and start time. Each process's token is therefore opened once, and entries for processes
 * missing from a listing are dropped.
 */
#include "platform/host_metrics.h"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>
#include <winternl.h>
#include <ntsecapi.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <memory>
#include <set>
#include <string>

#include "platform/win/wide.h"

namespace kestrum::platform {

namespace {

// Joins the two 32-bit FILETIME halves into one count of 100 ns units.
std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Treats both null and INVALID_HANDLE_VALUE as empty, since OpenProcess reports failure with null.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Returns the user name of one session; a failed query or an empty name gives nullopt.
std::optional<std::string> session_user(DWORD session) {
  LPWSTR name = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &name, &bytes) || !name)
    return std::nullopt;
  std::string user = win::from_wide(name);
  WTSFreeMemory(name);
  if (user.empty()) return std::nullopt;
  return user;
}

// Scans the LSA logon sessions for the first interactive, remote interactive or cached interactive
// one that has a user name. Each session's data is freed whether it matched or not.
std::optional<std::string> first_interactive_logon_user() {
  ULONG count = 0;
  PLUID sessions = nullptr;
  if (LsaEnumerateLogonSessions(&count, &sessions) != 0 || sessions == nullptr) return std::nullopt;
  std::optional<std::string> found;
  for (ULONG i = 0; i < count && !found; ++i) {
    PSECURITY_LOGON_SESSION_DATA data = nullptr;
    if (LsaGetLogonSessionData(&sessions[i], &data) != 0 || data == nullptr) continue;
    const ULONG type = data->LogonType;
    if ((type == Interactive || type == RemoteInteractive || type == CachedInteractive) &&
        data->UserName.Buffer != nullptr && data->UserName.Length > 0)
      found = win::from_wide({data->UserName.Buffer, data->UserName.Length / sizeof(wchar_t)});
    LsaFreeReturnBuffer(data);
  }
  LsaFreeReturnBuffer(sessions);
  return found;
}

// Returns the owner of a process as a SID string. It gives nullopt when the process, its token or
// the TOKEN_USER query can't be opened or read.
std::optional<std::string> owner_sid(std::uint32_t pid) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw_token)) return std::nullopt;
  UniqueHandle token(raw_token);
  DWORD size = 0;
  // This first call only learns the size of the TOKEN_USER block, so its result is ignored and
  // size decides.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  auto buffer = std::make_unique<unsigned char[]>(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) return std::nullopt;
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) return std::nullopt;
  std::string sid = win::from_wide(text);
  LocalFree(text);
  return sid;
}

using QuerySystemInformation = NTSTATUS(NTAPI*)(SYSTEM_INFORMATION_CLASS, PVOID, ULONG, PULONG);
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);

}  // namespace

// Returns cumulative idle time and total time in 100 ns units. The total is kernel plus user time,
// so idle time is counted in it once.
std::optional<CpuTimes> read_cpu_times() {
  FILETIME idle{}, kernel{}, user{};
  if (!GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  // Kernel time includes the idle time.
  return CpuTimes{ticks(idle), ticks(kernel) + ticks(user)};
}

// A failed query gives a value-initialized reading rather than an error.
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

// Keeps only rows that have a hardware address, are not reported disconnected and have a nonzero
// link speed. Their cumulative octet counters are copied before the table is freed.
std::vector<InterfaceTraffic> read_interface_traffic() {
  MIB_IF_TABLE2* table = nullptr;
  if (GetIfTable2(&table) != NO_ERROR || table == nullptr) return {};
  std::vector<InterfaceTraffic> out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    if (row.PhysicalAddressLength == 0) continue;
    if (row.MediaConnectState == MediaConnectStateDisconnected) continue;
    if (row.TransmitLinkSpeed == 0 && row.ReceiveLinkSpeed == 0) continue;
    out.push_back({row.InOctets, row.OutOctets});
  }
  FreeMibTable(table);
  return out;
}

std::uint64_t uptime_ms() { return GetTickCount64(); }

// Prefers the user of the session attached to the console. When no session is attached
// (0xFFFFFFFF) or it has no user, falls back to the first interactive logon session.
std::optional<std::string> signed_in_user() {
  const DWORD console = WTSGetActiveConsoleSessionId();
  if (console != 0xFFFFFFFF)
    if (std::optional<std::string> user = session_user(console)) return user;
  return first_interactive_logon_user();
}

// Returns the current tick count and the tick of the last input, both 32-bit millisecond counts
// that wrap about every 49.7 days.
std::optional<InputTicks> read_input_ticks() {
  LASTINPUTINFO info{};
  info.cbSize = sizeof info;
  if (!GetLastInputInfo(&info)) return std::nullopt;
  return InputTicks{GetTickCount(), info.dwTime};
}

// Resolves NtQuerySystemInformation from ntdll once per process. The list goes into a buffer that
// starts at 256 KiB. Each too-small answer grows it to double the size or to the needed size plus
// 64 KiB, whichever is larger, for up to 8 attempts.
std::vector<ProcessReading> ProcessTable::read() {
  static const auto query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return {};
  ULONG size = 256 * 1024;
  std::unique_ptr<unsigned char[]> buffer;
  NTSTATUS status = kInfoLengthMismatch;
  for (int attempt = 0; attempt < 8 && status == kInfoLengthMismatch; ++attempt) {
    buffer.reset(new (std::nothrow) unsigned char[size]);
    if (!buffer) return {};
    ULONG needed = 0;
    status = query(SystemProcessInformation, buffer.get(), size, &needed);
    // Processes may start between the two calls: room to spare.
    if (status == kInfoLengthMismatch) size = std::max(size * 2, needed + 64 * 1024);
  }
  // Negative NTSTATUS values are errors, including a buffer still too small after the last
  // attempt.
  if (status < 0) return {};

  std::vector<ProcessReading> out;
  std::set<std::pair<std::uint32_t, std::uint64_t>> seen;
  // Entries are chained by NextEntryOffset relative to the current entry, and zero marks the last.
  for (std::size_t offset = 0;;) {
    const auto* entry = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buffer.get() + offset);
    const auto pid = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(entry->UniqueProcessId));
    // The idle process is the processors' idle time, not a process.
    if (pid != 0) {
      ProcessReading p;
      p.pid = pid;
      p.start_time = static_cast<std::uint64_t>(entry->CreateTime.QuadPart);
      if (entry->ImageName.Buffer != nullptr)
        p.name = win::from_wide({entry->ImageName.Buffer, entry->ImageName.Length / sizeof(wchar_t)});
      // Process times come in 100 ns units and are scaled here to nanoseconds.
      p.cpu_time_ns =
          (static_cast<std::uint64_t>(entry->UserTime.QuadPart) + static_cast<std::uint64_t>(entry->KernelTime.QuadPart)) *
          100;
      p.memory_bytes = entry->VirtualMemoryCounters.WorkingSetSize;
      // Keying by pid and start time makes a reused pid with a new start time get its owner looked
      // up again. A failed lookup is cached as nullopt too.
      const auto key = std::make_pair(p.pid, p.start_time);
      auto known = owners_.find(key);
      if (known == owners_.end()) known = owners_.emplace(key, owner_sid(pid)).first;
      p.owner = known->second;
      seen.insert(key);
      out.push_back(std::move(p));
    }
    if (entry->NextEntryOffset == 0) break;
    offset += entry->NextEntryOffset;
  }
  // Drops cached owners of processes absent from this listing.
  std::erase_if(owners_, [&seen](const auto& item) { return !seen.contains(item.first); });
  return out;
}

// Returns this process's kernel plus user processor time, or zero if the query fails.
std::chrono::nanoseconds own_processor_time() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return {};
  auto ticks = [](const FILETIME& t) {  // 100 ns each
    return std::chrono::nanoseconds(((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 100);
  };
  return ticks(kernel) + ticks(user);
}

}  // namespace kestrum::platform
