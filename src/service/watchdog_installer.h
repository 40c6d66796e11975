// The two ways the agent's own service code makes sure the watchdog service
// exists: once at install (it only creates a missing one) and at every start
// of the agent service (it also starts a stopped one). Neither can fail its
// caller; both only log.
#pragma once

#include "core/agent_services.h"
#include "platform/service_manager.h"

namespace kestrum::service {

// With the install's own service manager handle.
void install_watchdog_service(const services::ServiceEnv& env, platform::ServiceManager& manager);

void ensure_watchdog_service(const services::ServiceEnv& env);

}  // namespace kestrum::service
