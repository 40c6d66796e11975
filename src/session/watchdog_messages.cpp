/*
 * Gives the watchdog pipe's command and response types their JSON shape and provides the
 * conversions. Each describe overload pairs a JSON key with the member it maps to, and marks the
 * field as req or opt. The protocol record writer, reader and debug formatter work from these
 * descriptions, so the watchdog_pipe functions below only forward to write_json, read_json and
 * debug_text_of.
 */
#include "session/watchdog_messages.h"

#include "protocol/record.h"

namespace kestrum::protocol {

using watchdog_pipe::SessionInfo;
using watchdog_pipe::WatchdogCommand;
using watchdog_pipe::WatchdogResponse;

constexpr auto describe(Type<WatchdogCommand::RestartMainService>) {
  using T = WatchdogCommand::RestartMainService;
  // update_id is opt because the member is a std::optional; a restart with no update carries null.
  return struct_variant<T>("WatchdogCommand::RestartMainService", opt("update_id", &T::update_id));
}
constexpr auto describe(Type<WatchdogCommand::SuppressMonitoring>) {
  using T = WatchdogCommand::SuppressMonitoring;
  return struct_variant<T>("WatchdogCommand::SuppressMonitoring", req("duration_secs", &T::duration_secs));
}
constexpr auto describe(Type<WatchdogCommand::PerformUpdate>) {
  using T = WatchdogCommand::PerformUpdate;
  return struct_variant<T>("WatchdogCommand::PerformUpdate", req("update_id", &T::update_id),
                           req("staged_path", &T::staged_path), req("target_version", &T::target_version));
}
constexpr auto describe(Type<WatchdogCommand::RunInUserSession>) {
  using T = WatchdogCommand::RunInUserSession;
  return struct_variant<T>("WatchdogCommand::RunInUserSession", opt("session_id", &T::session_id),
                           req("shell", &T::shell), req("command", &T::command),
                           req("timeout_secs", &T::timeout_secs));
}
// Internally tagged: the variant's name goes under "cmd" in the same object as its fields, e.g.
// {"cmd":"SuppressMonitoring","duration_secs":60}. StopSelf and GetActiveSessions have no fields
// and carry only the tag. The entries follow the variant's order.
constexpr auto describe(Type<WatchdogCommand>) {
  using E = WatchdogCommand;
  return internally_tagged<E>("WatchdogCommand", "cmd",
                              int_fields<E, E::RestartMainService>("RestartMainService", "RestartMainService"),
                              int_fields<E, E::SuppressMonitoring>("SuppressMonitoring", "SuppressMonitoring"),
                              int_unit<E, E::StopSelf>("StopSelf", "StopSelf"),
                              int_fields<E, E::PerformUpdate>("PerformUpdate", "PerformUpdate"),
                              int_fields<E, E::RunInUserSession>("RunInUserSession", "RunInUserSession"),
                              int_unit<E, E::GetActiveSessions>("GetActiveSessions", "GetActiveSessions"));
}

constexpr auto describe(Type<SessionInfo>) {
  using T = SessionInfo;
  return record<T>("SessionInfo", req("session_id", &T::session_id), opt("username", &T::username));
}
constexpr auto describe(Type<WatchdogResponse>) {
  using T = WatchdogResponse;
  // Two keys differ from their members: stdout_text and stderr_text are written as "stdout" and
  // "stderr". ok is the only req field.
  return record<T>("WatchdogResponse", req("ok", &T::ok), opt("error", &T::error), opt("stdout", &T::stdout_text),
                   opt("stderr", &T::stderr_text), opt("exit_code", &T::exit_code), opt("sessions", &T::sessions));
}

}  // namespace kestrum::protocol

namespace kestrum::watchdog_pipe {

std::string serialize_watchdog_command(const WatchdogCommand& command) { return protocol::write_json(command); }

Result<WatchdogCommand> deserialize_watchdog_command(std::string_view text) {
  return protocol::read_json<WatchdogCommand>(text);
}

std::string serialize_watchdog_response(const WatchdogResponse& response) { return protocol::write_json(response); }

Result<WatchdogResponse> deserialize_watchdog_response(std::string_view text) {
  return protocol::read_json<WatchdogResponse>(text);
}

// watchdog_response_error("denied") serializes with ok false, error "denied" and the other four
// keys null.
WatchdogResponse watchdog_response_error(std::string text) {
  WatchdogResponse r;
  r.ok = false;
  r.error = std::move(text);
  return r;
}

WatchdogResponse watchdog_response_ok() {
  WatchdogResponse r;
  r.ok = true;
  return r;
}

// Built from the same descriptions as the JSON, so a renamed key or variant shows up in the log as
// well.
std::string watchdog_command_debug_fmt(const WatchdogCommand& command) { return protocol::debug_text_of(command); }

}  // namespace kestrum::watchdog_pipe
