/*
 * Answers the two session commands with pipe replies. Session enumeration and token lookup go
 * through the facilities' functions on blocking jobs, so tests can substitute both. A session run
 * builds a process spec from the shell selector, attaches the user's token and the time-out, and
 * maps the process outcome to an ok reply (both outputs and an exit code) or to an error reply.
 */
#include "watchdog/user_sessions.h"

#include <chrono>

#include <fmt/format.h>

#include "core/logging.h"
#include "platform/blocking.h"
#include "platform/utf8.h"

namespace kestrum::watchdog {

namespace asio = boost::asio;
using watchdog_pipe::watchdog_response_error;
using watchdog_pipe::WatchdogResponse;

namespace {

constexpr std::string_view kTarget = "kestrum_agent::watchdog::wts::imp";
// Windows' exit code of a process that is still running.
constexpr std::int32_t kStillActive = 259;
constexpr std::string_view kTruncationMarker = "\n[output truncated at 5MB]";

// Every message of the chain, outermost first.
std::string chain_text(const Error& error) {
  std::string out;
  for (const std::string& m : error.chain()) {
    // The separator goes only between messages. The chain ["open failed", "access denied"] gives
    // "open failed: access denied", and an empty chain gives "".
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string output_of(const platform::ProcessOutput& output) {
  std::string text = platform::output_text(output.bytes);
  // The marker goes after the decoded text only when the capture was cut short.
  if (output.truncated) text += kTruncationMarker;
  return text;
}

// Seconds as the wait's milliseconds; a wait the 32-bit millisecond count
// cannot hold has no limit.
std::optional<std::chrono::milliseconds> wait_limit(std::uint64_t seconds) {
  constexpr std::uint64_t kInfinite = 0xFFFF'FFFFull;
  // The bound is 4294967295 / 1000 + 1 = 4294968. So 4294967 s becomes 4294967000 ms, and 4294968
  // s or more has no limit. Large inputs leave before the multiplication, so seconds * 1000 cannot
  // overflow.
  if (seconds >= kInfinite / 1000 + 1) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

}  // namespace

platform::ProcessSpec session_process_spec(std::string_view shell, const std::string& command) {
  platform::ProcessSpec spec;
  const std::string selector = platform::ascii_lower(shell);
  if (selector == "powershell") {
    spec.program = "powershell.exe";
    spec.args = {"-NonInteractive", "-Command", command};
  } else if (selector == "cmd" || selector == "shell") {
    spec.program = "cmd.exe";
    // The command goes between the quotes exactly as written, with no escaping, as the raw command
    // line.
    spec.raw_command_line = "/C \"" + command + "\"";
  } else {
    // The lowered selector is the program name, so a shell of "Tool.EXE" runs "tool.exe".
    spec.program = selector;
    spec.raw_command_line = command;
  }
  return spec;
}

asio::awaitable<WatchdogResponse> get_active_sessions_task(const SessionFacilities& facilities) {
  // A copy of the function is moved into the blocking job, so the job holds no reference into
  // facilities.
  auto list = facilities.list;
  Result<std::vector<platform::ActiveSession>> sessions = co_await platform::run_blocking(std::move(list));
  if (!sessions) co_return watchdog_response_error(fmt::format("enumerate_active_sessions failed: {}", chain_text(sessions.error())));
  WatchdogResponse reply = watchdog_pipe::watchdog_response_ok();
  reply.sessions.emplace();
  for (const platform::ActiveSession& s : *sessions) reply.sessions->push_back({s.id, s.username});
  co_return reply;
}

asio::awaitable<WatchdogResponse> run_command_in_session(watchdog_pipe::WatchdogCommand::RunInUserSession request,
                                                         const SessionFacilities& facilities) {
  std::uint32_t session = 0;
  // A session id given in the request is used as is, 0 included; only a missing id triggers the
  // search below.
  if (request.session_id) {
    session = *request.session_id;
  } else {
    // The first active session other than the services' session 0.
    auto list = facilities.list;
    Result<std::vector<platform::ActiveSession>> sessions = co_await platform::run_blocking(std::move(list));
    if (!sessions) co_return watchdog_response_error(fmt::format("Failed to enumerate sessions: {}", chain_text(sessions.error())));
    std::optional<std::uint32_t> chosen;
    for (const platform::ActiveSession& s : *sessions) {
      if (s.id != 0) {
        chosen = s.id;
        break;
      }
    }
    if (!chosen) co_return watchdog_response_error("No active user sessions found");
    session = *chosen;
  }

  // The token lookup and its environment-block error run together on the blocking job. The pair
  // carries the error that the lookup wrote through its reference back to this coroutine.
  auto token_of = [token = facilities.token, session] {
    std::optional<Error> environment_error;
    Result<std::shared_ptr<const platform::UserToken>> token_result = token(session, environment_error);
    return std::make_pair(std::move(token_result), std::move(environment_error));
  };
  auto [token, environment_error] = co_await platform::run_blocking(std::move(token_of));
  if (!token) co_return watchdog_response_error(fmt::format("run_command_in_session failed: {}", chain_text(token.error())));
  // An environment-block failure is only logged; the process still runs with the token.
  if (environment_error)
    logging::warn(kTarget, "CreateEnvironmentBlock failed for session {}: {}", session, environment_error->message());

  platform::ProcessSpec spec = session_process_spec(request.shell, request.command);
  spec.user = std::move(*token);
  // A timeout_secs of 30 becomes a 30000 ms limit.
  spec.timeout = wait_limit(request.timeout_secs);
  const platform::ProcessOutcome outcome = co_await platform::run_process(std::move(spec));
  using Kind = platform::ProcessOutcome::Kind;
  // Nothing ran: the reason is the whole answer, as the agent gives it for
  // its own runs.
  if (outcome.kind == Kind::refused) co_return watchdog_response_error(outcome.start_error->message());
  if (outcome.kind == Kind::failed_to_start) {
    const std::string why = outcome.start_error ? chain_text(*outcome.start_error) : "the process did not start";
    co_return watchdog_response_error(fmt::format("run_command_in_session failed: {}", why));
  }
  WatchdogResponse reply = watchdog_pipe::watchdog_response_ok();
  reply.stdout_text = output_of(outcome.out);
  reply.stderr_text = output_of(outcome.err);
  // Any outcome that got past the two failure forms but did not exit reports 259, Windows' code
  // for a process still running.
  reply.exit_code = outcome.kind == Kind::exited ? outcome.exit_code : kStillActive;
  co_return reply;
}

}  // namespace kestrum::watchdog
