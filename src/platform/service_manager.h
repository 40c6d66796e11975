// The operating system's service manager: connect, open, create, query,
// start, stop, describe and delete services. Every handle closes itself
// exactly once, when its owner is dropped.
//
// The manager is reached through ServiceControl, so that the code that drives
// services can be run against a stand-in in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrum::platform {

// The service manager's own numbering (SERVICE_STOPPED = 1 ...).
enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// "Stopped", "StartPending", ... as the console prints a state.
std::string_view service_state_name(ServiceState state);

// Access rights, as the service manager numbers them.
inline constexpr std::uint32_t kScmConnect = 0x0001;
inline constexpr std::uint32_t kScmCreateService = 0x0002;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServiceDelete = 0x10000;

// System error codes that callers tell apart.
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;

// The one sentence the service-control layer shows for a failed call, in
// place of the system's text and code.
inline constexpr std::string_view kServiceCallFailed = "A Windows service control call failed";

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  // The service's process; 0 while it is not running.
  std::uint32_t process_id = 0;
};

// The only kind of service this program creates: its own process, started
// automatically, normal error control, LocalSystem, no group, tag or
// dependencies. The stored command line is the binary in quotation marks, a
// blank and the argument.
struct NewService {
  std::string name;
  std::string display_name;
  std::string binary;    // full path, UTF-8
  std::string argument;  // the one launch argument
};

std::string service_command_line(const NewService& service);

class Service {
 public:
  virtual ~Service() = default;
  virtual std::error_code query_status(ServiceStatus& out) = 0;
  // Without service arguments.
  virtual std::error_code start() = 0;
  // SERVICE_CONTROL_STOP.
  virtual std::error_code stop() = 0;
  // Marks the service for deletion.
  virtual std::error_code remove() = 0;
  virtual std::error_code set_description(std::string_view text) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual std::error_code open_service(std::string_view name, std::uint32_t access,
                                       std::unique_ptr<Service>& out) = 0;
  virtual std::error_code create_service(const NewService& service, std::uint32_t access,
                                         std::unique_ptr<Service>& out) = 0;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // The local machine's service manager with the given access.
  virtual std::error_code connect(std::uint32_t access, std::unique_ptr<ServiceManager>& out) = 0;
};

// The operating system's. Elsewhere a stand-in whose connection succeeds and
// in which no service exists (ERROR_SERVICE_DOES_NOT_EXIST).
ServiceControl& system_service_control();

}  // namespace kestrum::platform
