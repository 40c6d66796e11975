/*
 * Exposes the service commands to the rest of the agent as coroutines. Each one builds its inputs
 * and runs the matching blocking service-manager call through platform::run_blocking, so the
 * calling executor is not held while the service manager works. Only uninstall sets
 * installed_binary. Start, stop and status use a default ServiceEnv.
 */
#include "service/service.h"

#include "platform/blocking.h"
#include "platform/paths.h"
#include "platform/utf8.h"
#include "service/install.h"
#include "service/service_control.h"

namespace kestrum {

boost::asio::awaitable<Status> install_service(std::optional<std::string> server_url,
                                               std::optional<std::string> api_key, bool skip_legacy_check) {
  // The lambda captures by value, so it holds its own copies of the arguments while it runs on the
  // blocking side.
  auto work = [=] {
    return service::install_service({server_url, api_key, skip_legacy_check}, service::system_install_env());
  };
  co_return co_await platform::run_blocking(std::move(work));
}

boost::asio::awaitable<Status> uninstall_service() {
  co_return co_await platform::run_blocking([] {
    services::ServiceEnv env;
    // Uninstall needs the installed binary's path, built the same way as in system_install_env.
    env.installed_binary = platform::path_text(platform::install_dir() / "kestrum-agent.exe");
    return service::uninstall_agent_service(env);
  });
}

boost::asio::awaitable<Status> start_agent_service() {
  co_return co_await platform::run_blocking([] { return service::start_agent_service(services::ServiceEnv{}); });
}

boost::asio::awaitable<Status> stop_agent_service() {
  co_return co_await platform::run_blocking([] { return service::stop_agent_service(services::ServiceEnv{}); });
}

boost::asio::awaitable<Status> print_service_status() {
  co_return co_await platform::run_blocking([] { return service::print_service_status(services::ServiceEnv{}); });
}

}  // namespace kestrum
