/*
 * Every WMI query fails at once with an error, whatever its arguments.
 */
#include "platform/internal/wmi_query.h"

namespace kestrum::platform::wmi::internal {

Result<std::vector<Row>> query_blocking(std::string_view, std::string_view, std::chrono::steady_clock::time_point) {
  return Error("WMI is not available on this system");
}

}  // namespace kestrum::platform::wmi::internal
