// The machine's interactive sessions and their users' tokens (Windows
// Terminal Services). Blocking: call through run_blocking. The stand-in
// elsewhere has no sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace kestrum::platform {

struct ActiveSession {
  std::uint32_t id = 0;
  std::optional<std::string> username;  // none when it cannot be read or is empty
};

// The sessions in the active state, in the order the system lists them.
Result<std::vector<ActiveSession>> active_sessions();

// The session user's primary token, with the user's environment block. When
// the block cannot be made the token comes without one (the process then
// gets the agent's environment) and `environment_error` says why.
Result<std::shared_ptr<const UserToken>> session_user_token(std::uint32_t session_id,
                                                            std::optional<Error>& environment_error);

}  // namespace kestrum::platform
