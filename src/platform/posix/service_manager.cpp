#include "platform/service_manager.h"

namespace kestrum::platform {

namespace {

// A stand-in manager where no service of this program is ever installed and
// none can be made: the connection succeeds and every service is missing.
std::error_code does_not_exist() { return {kErrorServiceDoesNotExist, std::system_category()}; }

class StandInManager final : public ServiceManager {
 public:
  std::error_code open_service(std::string_view, std::uint32_t, std::unique_ptr<Service>&) override {
    return does_not_exist();
  }
  std::error_code create_service(const NewService&, std::uint32_t, std::unique_ptr<Service>&) override {
    return std::make_error_code(std::errc::operation_not_supported);
  }
};

class StandInControl final : public ServiceControl {
 public:
  std::error_code connect(std::uint32_t, std::unique_ptr<ServiceManager>& out) override {
    out = std::make_unique<StandInManager>();
    return {};
  }
};

}  // namespace

ServiceControl& system_service_control() {
  static StandInControl control;
  return control;
}

}  // namespace kestrum::platform
