#include "service/service.h"

#include <memory>

#include "platform/console.h"
#include "platform/service_manager.h"

namespace kestrum {

namespace {
Error not_built(const char* what) {
  return Error(fmt::format("{} is not available in this build yet", what));
}
}  // namespace

void agent_service_main(int, wchar_t**) {}

boost::asio::awaitable<Status> install_service(std::optional<std::string>, std::optional<std::string>,
                                               bool) {
  co_return not_built("Service installation");
}
boost::asio::awaitable<Status> uninstall_service() { co_return not_built("Service removal"); }
boost::asio::awaitable<Status> start_agent_service() { co_return not_built("Service start"); }
boost::asio::awaitable<Status> stop_agent_service() { co_return not_built("Service stop"); }

namespace {
// kAgentServiceName as UTF-8.
constexpr std::string_view kAgentServiceNameText = "KestrumAgent";
constexpr std::string_view kAgentServiceDisplayName = "Kestrum Agent";
// Printed as fixed text: the status shows where an installed service lives,
// without asking the service manager for its command line.
constexpr std::string_view kInstalledBinaryText = "C:\\Program Files\\Kestrum\\kestrum-agent.exe";
constexpr std::string_view kServiceConfigText = "C:\\ProgramData\\Kestrum\\agent.toml";
constexpr std::string_view kStatusHeader =
    "Kestrum Agent Service Status\n"
    "============================\n";

// A failed state query is reported as one fixed sentence, without the
// system's code.
Error service_control_error() { return Error("A Windows service control call failed"); }
}  // namespace

Status print_service_status() {
  std::unique_ptr<platform::ServiceManager> manager;
  if (auto ec = platform::ServiceManager::connect(platform::kScmConnect, manager))
    return Error::from_system(ec).context("Failed to connect to Service Control Manager");

  std::unique_ptr<platform::Service> service;
  if (manager->open_service(kAgentServiceNameText, platform::kServiceQueryStatus,
                            service)) {
    platform::write_stdout(fmt::format("{}Status: NOT INSTALLED\n\nTo install: kestrum-agent install\n",
                                       kStatusHeader));
    return {};
  }
  platform::ServiceState state{};
  if (service->query_state(state)) return service_control_error();
  platform::write_stdout(fmt::format(
      "{}Service Name: {}\nDisplay Name: {}\nState: {}\nBinary: {}\nConfig: {}\n", kStatusHeader,
      kAgentServiceNameText, kAgentServiceDisplayName,
      platform::service_state_name(state), kInstalledBinaryText, kServiceConfigText));
  return {};
}

}  // namespace kestrum
