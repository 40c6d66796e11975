/*
 * Lookups try these in order and stop at the first address answer.
 */
#include "telemetry/public_ip.h"

namespace kestrum::metrics {

std::vector<std::string> public_ip_services() {
  return {"https://api.ipify.org", "https://ifconfig.me/ip", "https://icanhazip.com"};
}

}  // namespace kestrum::metrics
