/*
 * Implements the start, stop, status and uninstall console commands on top of a ServiceEnv, which
 * supplies the service-manager connection, console output, pauses, timings and external tools.
 * Each command connects to the Service Control Manager through connect, opens the agent service
 * with only the rights that command needs, acts, then prints its outcome through env.out and logs
 * its progress. Start and stop wait a fixed pause before they query the state, so the printed line
 * shows the state the manager reports after the request. Uninstall stops and deletes the service,
 * deletes the rollback task, then removes the installed binary, any set-aside copies and the
 * install folder if it is empty; the data directory is kept.
 */
#include "service/service_control.h"

#include "session/rollback_task.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/logging.h"
#include "platform/paths.h"
#include "platform/utf8.h"

namespace kestrum::service {

namespace {

using platform::ServiceState;

// Printed first in both status outputs, the not-installed one and the installed one.
constexpr std::string_view kStatusHeader =
    "Kestrum Agent Service Status\n"
    "============================\n";
// Follows start's success or pending line, so the user can confirm the final state later.
constexpr std::string_view kCheckStatusHint = "Check status: kestrum-agent status\n";

// Turns a system error code into the program's Error, so callers can chain context onto it.
Error cause(const std::error_code& ec) { return Error::from_system(ec); }

// On failure the system cause comes back with failure as its context line, so every connect error
// reads the same way. On success the caller owns the manager.
Result<std::unique_ptr<platform::ServiceManager>> connect(const services::ServiceEnv& env, std::uint32_t access,
                                                          std::string_view failure) {
  std::unique_ptr<platform::ServiceManager> manager;
  if (auto ec = env.control->connect(access, manager)) return cause(ec).context(std::string(failure));
  return manager;
}

constexpr std::string_view kConnectFailed = "Failed to connect to Service Control Manager";
// Used by uninstall, where deletion needs elevated rights, so the hint names the likely cause.
constexpr std::string_view kConnectFailedAdmin = "Failed to connect to Service Control Manager. Run as Administrator.";

// Beside the installed binary: the earlier executables that an install or an
// update moved aside because they were running ("kestrum-agent.old",
// "kestrum-agent.old.N", an update's "kestrum-agent.old.<time>"), and the
// fresh copy of one that ended before renaming it into place
// ("kestrum-agent.exe.<id>.new").
bool set_aside_copy(const std::filesystem::path& binary, const std::string& name) {
  // For a binary named "kestrum-agent.exe", old is "kestrum-agent.old" and copy is
  // "kestrum-agent.exe.".
  const std::string old = platform::path_text(binary.stem()) + ".old";
  const std::string copy = platform::path_text(binary.filename()) + ".";
  // Traces: "kestrum-agent.old.3" matches the second test; "kestrum-agent.old." alone fails its
  // size check; "kestrum-agent.exe.new" is only 3 characters longer than copy and fails the third
  // test, while "kestrum-agent.exe.ab.new" passes it.
  return name == old || (name.starts_with(old + ".") && name.size() > old.size() + 1) ||
         (name.starts_with(copy) && name.ends_with(".new") && name.size() > copy.size() + 4);
}

// One that something still runs from cannot go yet: the user is told, as the
// binary's own removal is not.
void remove_set_aside_copies(const services::ServiceEnv& env, const std::filesystem::path& binary) {
  // One error code serves both the iterator's construction and its increments; any error ends the
  // scan and keeps what was found so far, and an unreadable folder yields nothing.
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  for (std::filesystem::directory_iterator it(binary.parent_path(), ec), end; !ec && it != end; it.increment(ec))
    if (set_aside_copy(binary, platform::path_text(it->path().filename()))) found.push_back(it->path());
  // Sorting fixes the order of the removals and of any messages they print.
  std::sort(found.begin(), found.end());
  for (const std::filesystem::path& path : found) {
    std::error_code removed;
    // remove returns false also for a file that has already gone; only a set error code prints the
    // advice.
    if (!std::filesystem::remove(path, removed) && removed)
      env.out(fmt::format("Could not remove {} (it may be in use); delete it once nothing runs from it.\n",
                          platform::path_text(path)));
  }
}

}  // namespace

Error service_call_failed() { return Error(std::string(platform::kServiceCallFailed)); }

void stop_before_delete(const services::ServiceEnv& env, platform::Service& service,
                        std::string_view stopping_line) {
  platform::ServiceStatus status;
  // A failed query also returns at once, so nothing is stopped and there is no pause; an already
  // stopped service skips the pause as well.
  if (service.query_status(status) || status.state == ServiceState::Stopped) return;
  if (!stopping_line.empty()) logging::info(kTarget, "{}", stopping_line);
  (void)service.stop();
  // Gives the service time to reach Stopped before the caller deletes it.
  env.pause(env.timings.service_stop_before_delete);
}

Status start_agent_service(const services::ServiceEnv& env) {
  logging::info(kTarget, "Starting Kestrum Agent service...");
  auto manager = connect(env, platform::kScmConnect, kConnectFailed);
  if (!manager) return std::move(manager).error();
  std::unique_ptr<platform::Service> service;
  // Asks only for query and start rights; any open failure is reported as a service that may not
  // be installed.
  if (auto ec = (*manager)->open_service(services::kAgentService,
                                         platform::kServiceQueryStatus | platform::kServiceStart, service))
    return cause(ec).context("Failed to open service. Is it installed?");
  if (auto ec = service->start()) return cause(ec).context("Failed to start service");
  // The pause lets the state settle, so Running is reported when the service came up in time and
  // StartPending otherwise.
  env.pause(env.timings.service_state_query_pause);
  platform::ServiceStatus status;
  if (service->query_status(status)) return service_call_failed();
  switch (status.state) {
    case ServiceState::Running:
      env.out(fmt::format("** Service started successfully\n{}", kCheckStatusHint));
      break;
    case ServiceState::StartPending:
      env.out(fmt::format("** Service is starting...\n{}", kCheckStatusHint));
      break;
    // Any other state, for example Stopped when the service ended at once, is printed by name with
    // no success line.
    default:
      env.out(fmt::format("Service state: {}\n", platform::service_state_name(status.state)));
  }
  return {};
}

Status stop_agent_service(const services::ServiceEnv& env) {
  logging::info(kTarget, "Stopping Kestrum Agent service...");
  auto manager = connect(env, platform::kScmConnect, kConnectFailed);
  if (!manager) return std::move(manager).error();
  std::unique_ptr<platform::Service> service;
  if (auto ec = (*manager)->open_service(services::kAgentService,
                                         platform::kServiceStop | platform::kServiceQueryStatus, service))
    return cause(ec).context("Failed to open service. Is it installed?");
  if (auto ec = service->stop()) return cause(ec).context("Failed to stop service");
  // The same settling pause as start, so the output tells Stopped apart from StopPending.
  env.pause(env.timings.service_state_query_pause);
  platform::ServiceStatus status;
  if (service->query_status(status)) return service_call_failed();
  switch (status.state) {
    case ServiceState::Stopped: env.out("** Service stopped successfully\n"); break;
    case ServiceState::StopPending: env.out("** Service is stopping...\n"); break;
    default: env.out(fmt::format("Service state: {}\n", platform::service_state_name(status.state)));
  }
  return {};
}

Status print_service_status(const services::ServiceEnv& env) {
  auto manager = connect(env, platform::kScmConnect, kConnectFailed);
  if (!manager) return std::move(manager).error();
  std::unique_ptr<platform::Service> service;
  // Any open failure, not only a missing service, prints NOT INSTALLED, and the command still
  // succeeds.
  if ((*manager)->open_service(services::kAgentService, platform::kServiceQueryStatus, service)) {
    env.out(fmt::format("{}Status: NOT INSTALLED\n\nTo install: kestrum-agent install\n", kStatusHeader));
    return {};
  }
  platform::ServiceStatus status;
  if (service->query_status(status)) return service_call_failed();
  // The fixed install and data paths: the status shows the service manager's
  // view only, not the service's stored command line.
  env.out(fmt::format("{}Service Name: {}\nDisplay Name: {}\nState: {}\nBinary: {}\\kestrum-agent.exe\n"
                      "Config: {}\\agent.toml\n",
                      kStatusHeader, services::kAgentService, services::kAgentDisplayName,
                      platform::service_state_name(status.state), services::kInstallDirText,
                      services::kDataDirText));
  return {};
}

Status uninstall_agent_service(const services::ServiceEnv& env) {
  logging::info(kTarget, "Uninstalling Kestrum Agent...");
  auto manager = connect(env, platform::kScmConnect, kConnectFailedAdmin);
  if (!manager) return std::move(manager).error();
  {
    std::unique_ptr<platform::Service> service;
    const std::error_code opened = (*manager)->open_service(
        services::kAgentService, platform::kServiceDelete | platform::kServiceStop | platform::kServiceQueryStatus,
        service);
    // Only the does-not-exist code counts as not installed; uninstall then goes on to remove the
    // files.
    if (opened.value() == platform::kErrorServiceDoesNotExist) {
      logging::warn(kTarget, "Service was not installed");
    } else if (opened) {
      // Without administrator rights the service exists but cannot be opened
      // for deletion: that is a failure, not a missing service.
      return cause(opened).context(std::string(kConnectFailedAdmin));
    } else {
      stop_before_delete(env, *service, "Stopping service...");
      logging::info(kTarget, "Deleting service...");
      if (auto ec = service->remove()) return cause(ec).context("Failed to delete service");
    }
  }

  // A rollback still pending from an update would otherwise put the removed
  // executable back; whether a task was there does not matter.
  (void)env.tool("schtasks", {"/Delete", "/TN", std::string(updater::kRollbackTaskName), "/F"});

  // installed_binary is UTF-8 text, so it is converted with u8path.
  const std::filesystem::path binary = std::filesystem::u8path(env.installed_binary);
  std::error_code ec;
  // An error while checking counts as absent, and the removal is skipped.
  if (std::filesystem::exists(binary, ec)) {
    logging::info(kTarget, "Removing binary: {}", env.installed_binary);
    // Gives the stopped service's process time to exit and release the executable.
    env.pause(env.timings.uninstall_before_binary_delete);
    if (!std::filesystem::remove(binary, ec) && ec)
      logging::warn(kTarget, "Failed to remove binary (may be in use): {}", Error::from_system(ec).message());
  }
  // This runs even when the binary was already missing, since set-aside copies can outlive it.
  remove_set_aside_copies(env, binary);
  // Only when empty; anything else leaves it.
  std::filesystem::remove(binary.parent_path(), ec);

  // Printed even if the binary could not be removed; only service-manager errors end the command
  // early.
  env.out(fmt::format("\n** Kestrum Agent uninstalled successfully!\n\nNote: Config directory {} was preserved.\n"
                      "Remove it manually if no longer needed.\n",
                      services::kDataDirText));
  return {};
}

}  // namespace kestrum::service
