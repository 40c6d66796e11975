#include "platform/service_manager.h"

#include <windows.h>

#include "platform/win/wide.h"

namespace kestrum::platform {

namespace {
std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }
SC_HANDLE as_sc(void* h) { return static_cast<SC_HANDLE>(h); }
}  // namespace

void ServiceHandleDeleter::operator()(void* handle) const {
  // The caller may still want the error of the call that failed after the
  // handle was opened.
  const DWORD saved = GetLastError();
  CloseServiceHandle(as_sc(handle));
  SetLastError(saved);
}

std::error_code ServiceManager::connect(std::uint32_t access, std::unique_ptr<ServiceManager>& out) {
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, access);
  if (h == nullptr) return last_error();
  out = std::make_unique<ServiceManager>(ServiceHandle(h));
  return {};
}

std::error_code ServiceManager::open_service(std::string_view name, std::uint32_t access,
                                             std::unique_ptr<Service>& out) const {
  const std::wstring wide = win::to_wide(name);
  SC_HANDLE h = OpenServiceW(as_sc(handle_.get()), wide.c_str(), access);
  if (h == nullptr) return last_error();
  out = std::make_unique<Service>(ServiceHandle(h));
  return {};
}

std::error_code Service::query_state(ServiceState& state) const {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(as_sc(handle_.get()), SC_STATUS_PROCESS_INFO,
                            reinterpret_cast<BYTE*>(&status), sizeof status, &needed))
    return last_error();
  if (status.dwCurrentState < 1 || status.dwCurrentState > 7)
    return std::make_error_code(std::errc::protocol_error);
  state = static_cast<ServiceState>(status.dwCurrentState);
  return {};
}

std::error_code Service::query_process_id(std::uint32_t& pid) const {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(as_sc(handle_.get()), SC_STATUS_PROCESS_INFO,
                            reinterpret_cast<BYTE*>(&status), sizeof status, &needed))
    return last_error();
  pid = status.dwProcessId;
  return {};
}

}  // namespace kestrum::platform
