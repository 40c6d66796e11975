/*
 * Wraps the service control manager in three layers. system_service_control connects to the
 * manager, the manager object opens or creates services, and each service object queries, starts,
 * stops, deletes or describes one service. Every object with a handle owns it through ScHandle,
 * which closes it once when the object is destroyed. Failures come back as system error codes read
 * from GetLastError. The access masks that callers pass decide which later calls a handle allows.
 */
#include "platform/service_manager.h"

#include <windows.h>

#include "platform/win/wide.h"

namespace kestrum::platform {

namespace {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// Closes exactly once and keeps the error of the call that failed after the
// handle was opened.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h == nullptr) return;
    const DWORD saved = GetLastError();
    CloseServiceHandle(h);
    SetLastError(saved);
  }
};

class WinService final : public Service {
 public:
  explicit WinService(SC_HANDLE h) : handle_(h) {}

  std::error_code query_status(ServiceStatus& out) override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(handle_.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed))
      return last_error();
    // Only states 1 to 7 map onto ServiceState. Any other number from the manager is reported as
    // protocol_error rather than being cast into an unknown enum value.
    if (status.dwCurrentState < 1 || status.dwCurrentState > 7)
      return std::make_error_code(std::errc::protocol_error);
    out.state = static_cast<ServiceState>(status.dwCurrentState);
    out.win32_exit_code = status.dwWin32ExitCode;
    out.service_specific_exit_code = status.dwServiceSpecificExitCode;
    out.process_id = status.dwProcessId;
    return {};
  }

  std::error_code start() override {
    if (!StartServiceW(handle_.h, 0, nullptr)) return last_error();
    return {};
  }

  std::error_code stop() override {
    SERVICE_STATUS status{};
    // Success means the stop request was delivered. The status it returns is discarded, and the
    // service may still be stopping, as query_status would show.
    if (!ControlService(handle_.h, SERVICE_CONTROL_STOP, &status)) return last_error();
    return {};
  }

  std::error_code remove() override {
    // DeleteService only marks the service for deletion. It goes away once every handle to it,
    // this one included, is closed.
    if (!DeleteService(handle_.h)) return last_error();
    return {};
  }

  std::error_code set_description(std::string_view text) override {
    std::wstring wide = win::to_wide(text);
    // The struct only points into the wide copy, so that copy has to outlive the call.
    SERVICE_DESCRIPTIONW description{wide.data()};
    if (!ChangeServiceConfig2W(handle_.h, SERVICE_CONFIG_DESCRIPTION, &description)) return last_error();
    return {};
  }

 private:
  ScHandle handle_;
};

class WinServiceManager final : public ServiceManager {
 public:
  explicit WinServiceManager(SC_HANDLE h) : handle_(h) {}

  std::error_code open_service(std::string_view name, std::uint32_t access,
                               std::unique_ptr<Service>& out) override {
    const std::wstring wide = win::to_wide(name);
    SC_HANDLE h = OpenServiceW(handle_.h, wide.c_str(), access);
    if (h == nullptr) return last_error();
    // The new object takes ownership of the handle. out is only replaced on success.
    out = std::make_unique<WinService>(h);
    return {};
  }

  std::error_code create_service(const NewService& service, std::uint32_t access,
                                 std::unique_ptr<Service>& out) override {
    const std::wstring name = win::to_wide(service.name);
    const std::wstring display = win::to_wide(service.display_name);
    const std::wstring command = win::to_wide(service_command_line(service));
    // Services are always created as their own process, starting automatically, with normal error
    // control. No group, dependencies or account are given, so the service runs as LocalSystem.
    // Its command line comes from service_command_line.
    SC_HANDLE h = CreateServiceW(handle_.h, name.c_str(), display.c_str(), access, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
    if (h == nullptr) return last_error();
    out = std::make_unique<WinService>(h);
    return {};
  }

 private:
  ScHandle handle_;
};

class WinServiceControl final : public ServiceControl {
 public:
  std::error_code connect(std::uint32_t access, std::unique_ptr<ServiceManager>& out) override {
    SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, access);
    if (h == nullptr) return last_error();
    out = std::make_unique<WinServiceManager>(h);
    return {};
  }
};

}  // namespace

// A single function-local instance, built on first use and shared by every caller. It holds no
// handle of its own.
ServiceControl& system_service_control() {
  static WinServiceControl control;
  return control;
}

}  // namespace kestrum::platform
