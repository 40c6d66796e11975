/*
 * Listing services always fails with an error; no service controller is consulted.
 */
#include "platform/service_list.h"

namespace kestrum::platform {

Result<std::vector<ServiceEntry>> list_services() {
  return Error("The Service Control Manager is not available on this system");
}

}  // namespace kestrum::platform
