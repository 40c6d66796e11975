/*
 * Asks the watchdog, over its pipe, to run a server command in the interactive user's session, and
 * turns its reply into an exit code and two output texts. The first overload builds the request
 * and sets how long to wait for the reply: the command's time-out in milliseconds plus the
 * configured reply margin, saturating at the largest millisecond count. The second overload uses
 * default client options. A pipe failure comes back as a result whose exit code stays -1 and whose
 * stderr holds the error text.
 */
#include "actions/user_session.h"

#include <chrono>
#include <variant>

#include <fmt/format.h>

namespace kestrum::commands {

namespace {

// Seconds as a wait, saturating rather than wrapping.
std::chrono::milliseconds seconds_as_wait(std::uint64_t seconds) {
  // kMax is the largest second count whose product by 1000 still fits in milliseconds; seconds
  // equal to UINT64_MAX clamp to kMax, so the multiplication cannot wrap.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()) / 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, kMax) * 1000));
}

}  // namespace

boost::asio::awaitable<UserSessionResult> run_in_user_session(const protocol::CommandPayload& command,
                                                              std::uint64_t timeout_seconds,
                                                              const watchdog_pipe::ClientOptions& options) {
  watchdog_pipe::WatchdogCommand::RunInUserSession run;
  run.shell = std::holds_alternative<protocol::CommandType::PowerShell>(command.command_type.value) ? "powershell"
                                                                                                     : "cmd";
  run.command = command.command;
  run.timeout_secs = timeout_seconds;
  const std::chrono::milliseconds wait = seconds_as_wait(timeout_seconds);
  const std::chrono::milliseconds margin = options.timings.watchdog_reply_margin;
  // Adding the margin to a wait already near the maximum would overflow, so such a limit becomes
  // the maximum itself.
  const std::chrono::milliseconds limit =
      wait > std::chrono::milliseconds::max() - margin ? std::chrono::milliseconds::max() : wait + margin;

  watchdog_pipe::WatchdogCommand request{std::move(run)};
  Result<watchdog_pipe::WatchdogResponse> reply =
      co_await watchdog_pipe::send_watchdog_command_with_timeout(std::move(request), limit, options);
  UserSessionResult result;
  if (!reply) {
    result.stderr_text = fmt::format("Watchdog pipe error: {}", reply.error().message());
    co_return result;
  }
  // A reply without an exit code counts as 0 when it reports ok and as -1 otherwise.
  result.exit_code = reply->exit_code.value_or(reply->ok ? 0 : -1);
  result.stdout_text = std::move(reply->stdout_text).value_or("");
  if (reply->stderr_text)
    result.stderr_text = std::move(*reply->stderr_text);
  else
    result.stderr_text = std::move(reply->error).value_or("");
  co_return result;
}

boost::asio::awaitable<UserSessionResult> run_in_user_session(const protocol::CommandPayload& command,
                                                              std::uint64_t timeout_seconds) {
  // Default-constructed options.
  const watchdog_pipe::ClientOptions options;
  co_return co_await run_in_user_session(command, timeout_seconds, options);
}

}  // namespace kestrum::commands
