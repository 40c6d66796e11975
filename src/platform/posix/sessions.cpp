/*
 * Reports no active sessions and fails every request for a session's user token with an error.
 */
#include "platform/sessions.h"

namespace kestrum::platform {

Result<std::vector<ActiveSession>> active_sessions() { return std::vector<ActiveSession>{}; }

Result<std::shared_ptr<const UserToken>> session_user_token(std::uint32_t, std::optional<Error>&) {
  return Error("user sessions are not available on this system");
}

}  // namespace kestrum::platform
