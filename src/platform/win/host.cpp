/*
 * Returns the machine's DNS host name converted from UTF-16, or an empty string when the query
 * fails.
 */
#include "platform/host.h"

#include <windows.h>

#include "platform/win/wide.h"

namespace kestrum::platform {

std::string host_name() {
  wchar_t buf[256];
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &size)) return {};
  return win::from_wide({buf, size});
}

}  // namespace kestrum::platform
