// The public-address echo services of every agent build the tests run: the
// addresses listed, separated by blanks, in KESTRUM_TEST_PUBLIC_IP_SERVICES,
// and none when it is unset, so that no test asks a service outside the
// machine. Linked in place of src/telemetry/public_ip_services.cpp; the
// release executable never reads the variable.
#include <sstream>

#include "platform/env.h"
#include "telemetry/public_ip.h"

namespace kestrum::metrics {

std::vector<std::string> public_ip_services() {
  std::istringstream listed(platform::get_env("KESTRUM_TEST_PUBLIC_IP_SERVICES").value_or(""));
  std::vector<std::string> services;
  for (std::string url; listed >> url;) services.push_back(url);
  return services;
}

}  // namespace kestrum::metrics
