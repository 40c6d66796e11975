/*
 * Lists the Win32 services with their name, display name, current state and start type.
 * list_services pages through the manager's enumeration with a resume handle. For each entry
 * returned, it opens the service again to read its configured start type. A service whose
 * configuration cannot be read gets 0xFFFFFFFF instead of failing the listing.
 */
#include "platform/service_list.h"

#include <windows.h>

#include <memory>
#include <system_error>

#include "platform/win/wide.h"

namespace kestrum::platform {

namespace {

// Deleter for ScHandle, so each early return in list_services still closes the manager handle.
struct ScCloser {
  void operator()(SC_HANDLE h) const {
    if (h != nullptr) CloseServiceHandle(h);
  }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScCloser>;

Error last_error(std::string_view what) {
  return Error::from_system({static_cast<int>(GetLastError()), std::system_category()}).context(std::string(what));
}

// Every failure returns 0xFFFFFFFF, so one unreadable service only loses its start type.
std::uint32_t start_type_of(SC_HANDLE manager, const wchar_t* name) {
  ScHandle service(OpenServiceW(manager, name, SERVICE_QUERY_CONFIG));
  if (!service) return 0xFFFFFFFF;
  DWORD needed = 0;
  // This first call passes no buffer and only learns the size needed. Its failure is expected and
  // is not checked.
  QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  if (needed == 0) return 0xFFFFFFFF;
  std::vector<std::byte> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service.get(), config, needed, &needed)) return 0xFFFFFFFF;
  return config->dwStartType;
}

}  // namespace

Result<std::vector<ServiceEntry>> list_services() {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_CONNECT));
  if (!manager) return last_error("Failed to open the Service Control Manager");
  std::vector<ServiceEntry> out;
  std::vector<std::byte> buffer(64 * 1024);
  DWORD resume = 0;
  for (;;) {
    DWORD needed = 0, count = 0;
    const BOOL done = EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                            reinterpret_cast<LPBYTE>(buffer.data()),
                                            static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr);
    // ERROR_MORE_DATA still fills the buffer with the entries that fit and counts them in count.
    // Those are kept, and the loop asks again from resume.
    if (!done && GetLastError() != ERROR_MORE_DATA) return last_error("Failed to list services");
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
      ServiceEntry e;
      e.name = win::from_wide(entries[i].lpServiceName);
      e.display_name = entries[i].lpDisplayName ? win::from_wide(entries[i].lpDisplayName) : std::string();
      e.state = entries[i].ServiceStatusProcess.dwCurrentState;
      // Opens each service separately, with the same manager handle, to learn its start type.
      e.start_type = start_type_of(manager.get(), entries[i].lpServiceName);
      out.push_back(std::move(e));
    }
    if (done) break;
    // Grows the buffer to the reported need only when that exceeds the 64 KiB already held.
    // Otherwise the next call continues from resume with the same buffer.
    if (needed > buffer.size()) buffer.resize(needed);
  }
  return out;
}

}  // namespace kestrum::platform
