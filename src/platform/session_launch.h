// Programs started in an interactive user's session, as that user and on
// that user's desktop (winsta0\default), and the list of active sessions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/error.h"

namespace kestrum::platform {

// A started program; dropping it closes the handle without ending the program.
class SessionProcess {
 public:
  virtual ~SessionProcess() = default;
  // True once the program has ended; false while it runs or when that cannot
  // be told.
  virtual bool has_exited() = 0;
};

struct SessionLaunch {
  std::unique_ptr<SessionProcess> process;
  // The user's environment block could not be built; the program got the
  // caller's environment instead.
  std::optional<std::error_code> environment_error;
};

// With the session user's token (duplicated as a primary token), the user's
// environment, a console of its own, no command line and no inherited
// handles. The error carries the system's text of the call that failed.
Result<SessionLaunch> launch_in_session(const std::filesystem::path& program, std::uint32_t session_id);

// The ids of the sessions in the active state, in the system's order.
Result<std::vector<std::uint32_t>> active_session_ids();

}  // namespace kestrum::platform
