// The watchdog pipe's messages: one command line in, one reply line out per
// connection, each a compact JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "protocol/uuid.h"

namespace kestrum::watchdog_pipe {

inline constexpr std::string_view kPipeName = "KestrumWatchdog";
// The service whose process must be serving the pipe.
inline constexpr std::string_view kServiceName = "KestrumWatchdog";

struct WatchdogCommand {
  struct RestartMainService {
    std::optional<protocol::Uuid> update_id;
    bool operator==(const RestartMainService&) const = default;
  };
  struct SuppressMonitoring {
    std::uint64_t duration_secs = 0;
    bool operator==(const SuppressMonitoring&) const = default;
  };
  struct StopSelf {
    bool operator==(const StopSelf&) const = default;
  };
  struct PerformUpdate {
    protocol::Uuid update_id;
    std::string staged_path;
    std::string target_version;
    bool operator==(const PerformUpdate&) const = default;
  };
  struct RunInUserSession {
    std::optional<std::uint32_t> session_id;  // none: the watchdog chooses
    std::string shell;
    std::string command;
    std::uint64_t timeout_secs = 0;
    bool operator==(const RunInUserSession&) const = default;
  };
  struct GetActiveSessions {
    bool operator==(const GetActiveSessions&) const = default;
  };
  std::variant<RestartMainService, SuppressMonitoring, StopSelf, PerformUpdate, RunInUserSession, GetActiveSessions>
      value;
  bool operator==(const WatchdogCommand&) const = default;
};

struct SessionInfo {
  std::uint32_t session_id = 0;
  std::optional<std::string> username;
  bool operator==(const SessionInfo&) const = default;
};

struct WatchdogResponse {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
  std::optional<std::int32_t> exit_code;
  std::optional<std::vector<SessionInfo>> sessions;
  bool operator==(const WatchdogResponse&) const = default;
};

// Compact JSON, "cmd" first, every field in declared order (an absent
// optional as null); no line feed.
std::string serialize_watchdog_command(const WatchdogCommand& command);
// One JSON value and nothing but white space after it; the error carries the
// reader's message with its line and column.
Result<WatchdogCommand> deserialize_watchdog_command(std::string_view text);

// Compact JSON with all six keys in order, absent values as null.
std::string serialize_watchdog_response(const WatchdogResponse& response);
Result<WatchdogResponse> deserialize_watchdog_response(std::string_view text);

// ok false, the text as `error`, nothing else.
WatchdogResponse watchdog_response_error(std::string text);
// ok true, nothing else.
WatchdogResponse watchdog_response_ok();

// The command as the watchdog's log shows it.
std::string watchdog_command_debug_fmt(const WatchdogCommand& command);

}  // namespace kestrum::watchdog_pipe
