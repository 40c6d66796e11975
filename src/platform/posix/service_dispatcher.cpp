#include "platform/service_dispatcher.h"

namespace kestrum::platform {

// There is no Service Control Manager here: behave as Windows does when the
// process was not started by one.
Status run_service_dispatcher(const std::wstring&, ServiceMain) {
  return Error("The service process could not connect to the service controller. (os error 1063)");
}

namespace {
class StandInHost final : public ServiceHost {
 public:
  std::error_code register_control_handler(std::string_view, ControlHandler) override {
    return std::make_error_code(std::errc::operation_not_supported);
  }
  std::error_code report_status(const StatusReport&) override {
    return std::make_error_code(std::errc::operation_not_supported);
  }
};
}  // namespace

std::unique_ptr<ServiceHost> make_system_service_host() { return std::make_unique<StandInHost>(); }

}  // namespace kestrum::platform
