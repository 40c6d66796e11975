/*
 * Connects the process to the Windows service control manager. run_service_dispatcher hands the
 * manager the service's entry and blocks inside StartServiceCtrlDispatcherW. The host from
 * make_system_service_host registers a control handler and reports status through the handle that
 * registration stores, so register_control_handler must run before report_status.
 */
#include "platform/service_dispatcher.h"

#include <windows.h>

#include "platform/system_error.h"
#include "platform/win/wide.h"

namespace kestrum::platform {

Status run_service_dispatcher(const std::wstring& service_name, ServiceMain entry) {
  // This is a mutable copy, because the table's name field takes a non-const pointer. The copy
  // lives until the dispatcher returns.
  std::wstring name = service_name;
  SERVICE_TABLE_ENTRYW table[] = {
      {name.data(), reinterpret_cast<LPSERVICE_MAIN_FUNCTIONW>(entry)},
      {nullptr, nullptr},
  };
  if (!StartServiceCtrlDispatcherW(table)) return Error::from_system(last_system_error());
  return {};
}

namespace {

// Gets each control code and forwards it to the ControlHandler stored at registration, which comes
// back as the context pointer. The event type and event data are ignored.
DWORD WINAPI handler_trampoline(DWORD control, DWORD, LPVOID, LPVOID context) {
  return static_cast<ControlHandler*>(context)->operator()(control);
}

class WinServiceHost final : public ServiceHost {
 public:
  std::error_code register_control_handler(std::string_view name, ControlHandler handler) override {
    // Never freed: the service manager may still call the handler after the
    // entry has returned.
    auto* context = new ControlHandler(std::move(handler));
    const std::wstring wide = win::to_wide(name);
    // On failure handle_ is left null, so a later report_status fails as well.
    handle_ = RegisterServiceCtrlHandlerExW(wide.c_str(), &handler_trampoline, context);
    if (handle_ == nullptr) return last_system_error();
    return {};
  }

  std::error_code report_status(const StatusReport& report) override {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    // report.state is passed through as a raw number, so its values have to match the SERVICE_*
    // state constants.
    status.dwCurrentState = static_cast<DWORD>(report.state);
    status.dwControlsAccepted = report.controls_accepted;
    status.dwWin32ExitCode = report.win32_exit_code;
    // The service-specific exit code and the checkpoint are always zero here. Only the wait hint
    // tells the manager how long to wait for the next report.
    status.dwServiceSpecificExitCode = 0;
    status.dwCheckPoint = 0;
    // SetServiceStatus reads the wait hint as milliseconds, so report.wait_hint's count is taken
    // in those units.
    status.dwWaitHint = static_cast<DWORD>(report.wait_hint.count());
    if (!SetServiceStatus(handle_, &status)) return last_system_error();
    return {};
  }

 private:
  SERVICE_STATUS_HANDLE handle_ = nullptr;
};

}  // namespace

std::unique_ptr<ServiceHost> make_system_service_host() { return std::make_unique<WinServiceHost>(); }

}  // namespace kestrum::platform
