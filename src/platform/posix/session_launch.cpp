/*
 * Launching in a session always fails with operation_not_supported, and the list of active session
 * ids is always empty.
 */
#include "platform/session_launch.h"

namespace kestrum::platform {

// No interactive user sessions here.
Result<SessionLaunch> launch_in_session(const std::filesystem::path&, std::uint32_t) {
  return Error::from_system(std::make_error_code(std::errc::operation_not_supported));
}

Result<std::vector<std::uint32_t>> active_session_ids() { return std::vector<std::uint32_t>{}; }

}  // namespace kestrum::platform
