// The operating system's service manager: connect, open a service by name and
// read its state. Every handle closes itself exactly once.
#pragma once

#include <cstdint>
#include <memory>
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
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServiceDelete = 0x10000;

struct ServiceHandleDeleter {
  void operator()(void* handle) const;
};
using ServiceHandle = std::unique_ptr<void, ServiceHandleDeleter>;

class Service {
 public:
  explicit Service(ServiceHandle handle) : handle_(std::move(handle)) {}
  std::error_code query_state(ServiceState& state) const;
  // The id of the service's process; 0 while it is not running.
  std::error_code query_process_id(std::uint32_t& pid) const;

 private:
  ServiceHandle handle_;
};

class ServiceManager {
 public:
  // Connects to the local service manager with the given access.
  static std::error_code connect(std::uint32_t access, std::unique_ptr<ServiceManager>& out);
  // Opens a service by its name (UTF-8).
  std::error_code open_service(std::string_view name, std::uint32_t access,
                               std::unique_ptr<Service>& out) const;

  explicit ServiceManager(ServiceHandle handle) : handle_(std::move(handle)) {}

 private:
  ServiceHandle handle_;
};

}  // namespace kestrum::platform
