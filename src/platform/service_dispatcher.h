// The service side of the service manager: the dispatcher that a service
// process hands its main thread to, the control handler and the status
// reports of one service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.h"
#include "platform/service_manager.h"

namespace kestrum::platform {

// The entry the Service Control Manager calls on its own thread once the
// dispatcher runs. It receives the service's launch arguments.
using ServiceMain = void (*)(int argc, wchar_t** argv);

// Hands the calling thread to the Service Control Manager's dispatcher for
// one own-process service and blocks until that service has stopped. From a
// console (no Service Control Manager talking to this process) it fails with
// the system's error.
Status run_service_dispatcher(const std::wstring& service_name, ServiceMain entry);

// Control codes, as the service manager numbers them.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPreshutdown = 15;
inline constexpr std::uint32_t kControlSessionChange = 14;

// Controls a service accepts.
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;

// What a control handler returns.
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

// One status report of an own-process service; checkpoint 0 and no
// service-specific exit code.
struct StatusReport {
  ServiceState state = ServiceState::Stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::chrono::milliseconds wait_hint{0};

  bool operator==(const StatusReport&) const = default;
};

// Called on the dispatcher's thread with the control code; returns the code
// for the service manager. It must not block.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

// What a service entry needs of the service manager.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Registers the handler for the named service; the handler stays alive for
  // the rest of the process, since the service manager may call it late.
  virtual std::error_code register_control_handler(std::string_view name, ControlHandler handler) = 0;
  // Through the status handle of the registration.
  virtual std::error_code report_status(const StatusReport& report) = 0;
};

// The operating system's, for one service entry (Linux: every call fails).
std::unique_ptr<ServiceHost> make_system_service_host();

}  // namespace kestrum::platform
