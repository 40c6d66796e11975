/*
 * Turns a service state into the name the console prints, and builds the command line stored for a
 * new service from its binary and argument.
 */
#include "platform/service_manager.h"

namespace kestrum::platform {

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped: return "Stopped";
    case ServiceState::StartPending: return "StartPending";
    case ServiceState::StopPending: return "StopPending";
    case ServiceState::Running: return "Running";
    case ServiceState::ContinuePending: return "ContinuePending";
    case ServiceState::PausePending: return "PausePending";
    case ServiceState::Paused: return "Paused";
  }
  // Reached only for a number outside the enumeration, such as a state cast from 0 or 8.
  return "Unknown";
}

std::string service_command_line(const NewService& service) {
  // The argument goes in unquoted, and an empty argument still leaves the trailing blank.
  return "\"" + service.binary + "\" " + service.argument;
}

}  // namespace kestrum::platform
