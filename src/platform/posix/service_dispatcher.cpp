#include "platform/service_dispatcher.h"

namespace kestrum::platform {

// There is no Service Control Manager here: behave as Windows does when the
// process was not started by one.
Status run_service_dispatcher(const std::wstring&, ServiceMain) {
  return Error("The service process could not connect to the service controller. (os error 1063)");
}

}  // namespace kestrum::platform
