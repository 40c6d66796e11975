// The console subcommands that act on the installed agent service: start,
// stop, the service half of status, and uninstall. Each runs synchronously
// on the calling thread (its pauses block it), prints its outcome and
// returns success or an error chain for main's error exit.
#pragma once

#include <string_view>

#include "core/agent_services.h"
#include "platform/error.h"
#include "platform/service_manager.h"

namespace kestrum::service {

inline constexpr std::string_view kTarget = "kestrum_agent::service::windows";

Status start_agent_service(const services::ServiceEnv& env);
Status stop_agent_service(const services::ServiceEnv& env);
Status print_service_status(const services::ServiceEnv& env);
// Also removes the installed binary (at env.installed_binary) and its folder
// when that is then empty; keeps the data directory.
Status uninstall_agent_service(const services::ServiceEnv& env);

// The bare error of a failed service-control call.
Error service_call_failed();

// Stops the service when a status query says it is not stopped, then waits
// the stop-before-delete pause; a failed query or stop is passed over.
void stop_before_delete(const services::ServiceEnv& env, platform::Service& service,
                        std::string_view stopping_line = {});

}  // namespace kestrum::service
