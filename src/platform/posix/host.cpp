/*
 * Returns the host name, or an empty string when it cannot be read.
 */
#include "platform/host.h"

#include <unistd.h>

namespace kestrum::platform {

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace kestrum::platform
