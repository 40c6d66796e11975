/*
 * Makes sure the watchdog service exists and, once created or when found stopped, that it runs;
 * problems only reach the log, never the caller. The install path opens the service just to learn
 * whether it is there, while the ensure path connects to the service control manager itself and
 * also starts a stopped service. Both fall back to create_and_start, which registers, describes,
 * sets recovery actions and starts the service. The platform service calls used here return true
 * on failure.
 */
#include "service/watchdog_installer.h"

#include "core/logging.h"
#include "service/service_control.h"

namespace kestrum::service {

namespace {

constexpr std::string_view kDescription = "Kestrum Watchdog - monitors and auto-restarts the Kestrum Agent service";

// Creates, describes, gives recovery actions and starts the watchdog.
void create_and_start(const services::ServiceEnv& env, platform::ServiceManager& manager) {
  std::unique_ptr<platform::Service> created;
  // A true result means the create failed, so nothing after it runs and only a warning is logged.
  if (manager.create_service(services::watchdog_service(env, "watchdog"),
                             platform::kServiceChangeConfig | platform::kServiceStart, created)) {
    logging::warn(kTarget, "Failed to install watchdog service: {}", platform::kServiceCallFailed);
    return;
  }
  (void)created->set_description(kDescription);
  // A failed description change is ignored; recovery actions and the start still go ahead.
  services::set_recovery_actions(env, services::kWatchdogService);
  if (created->start())
    logging::warn(kTarget, "Watchdog installed but failed to start: {}", platform::kServiceCallFailed);
  else
    logging::info(kTarget, "Watchdog service installed and started");
}

}  // namespace

void install_watchdog_service(const services::ServiceEnv& env, platform::ServiceManager& manager) {
  logging::info(kTarget, "Checking for watchdog service...");
  bool present = false;
  {
    std::unique_ptr<platform::Service> existing;
    // open_service returns false on success, so presence is its negation; the handle lives only in
    // this block and is released before any create call.
    present = !manager.open_service(services::kWatchdogService, platform::kServiceQueryStatus, existing);
  }
  if (present) {
    logging::info(kTarget, "Watchdog service already installed, skipping");
    return;
  }
  logging::info(kTarget, "Installing watchdog service: {}", services::kWatchdogService);
  create_and_start(env, manager);
}

void ensure_watchdog_service(const services::ServiceEnv& env) {
  std::unique_ptr<platform::ServiceManager> manager;
  if (env.control->connect(platform::kScmConnect | platform::kScmCreateService, manager)) {
    logging::warn(kTarget, "ensure_watchdog_running: failed to open SCM");
    return;
  }
  std::unique_ptr<platform::Service> existing;
  // Any failure to open the service, not only its absence, leads to the install below.
  if (!manager->open_service(services::kWatchdogService, platform::kServiceQueryStatus | platform::kServiceStart,
                             existing)) {
    platform::ServiceStatus status;
    if (existing->query_status(status)) {
      logging::warn(kTarget, "Failed to query watchdog service status: {}", platform::kServiceCallFailed);
    } else if (status.state == platform::ServiceState::Stopped) {
      logging::info(kTarget, "Watchdog service found but stopped \u2014 starting");
      if (existing->start()) logging::warn(kTarget, "Failed to start watchdog service: {}", platform::kServiceCallFailed);
    }
    return;
  }
  logging::info(kTarget, "Watchdog service not found \u2014 installing");
  create_and_start(env, *manager);
}

}  // namespace kestrum::service
