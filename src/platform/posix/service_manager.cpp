#include "platform/service_manager.h"

namespace kestrum::platform {

// A stand-in manager where no service of this program is ever installed: the
// connection succeeds and every service is missing, as ERROR_SERVICE_DOES_NOT_EXIST.

void ServiceHandleDeleter::operator()(void*) const {}

std::error_code ServiceManager::connect(std::uint32_t, std::unique_ptr<ServiceManager>& out) {
  out = std::make_unique<ServiceManager>(ServiceHandle(nullptr));
  return {};
}

std::error_code ServiceManager::open_service(std::string_view, std::uint32_t,
                                             std::unique_ptr<Service>&) const {
  return std::make_error_code(std::errc::no_such_file_or_directory);
}

std::error_code Service::query_state(ServiceState&) const {
  return std::make_error_code(std::errc::no_such_file_or_directory);
}

std::error_code Service::query_process_id(std::uint32_t&) const {
  return std::make_error_code(std::errc::no_such_file_or_directory);
}

}  // namespace kestrum::platform
