// The agent's Windows service and the console commands that control it.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"

namespace kestrum {

inline constexpr const wchar_t* kAgentServiceName = L"KestrumAgent";

// The Service Control Manager calls this on its own thread.
void agent_service_main(int argc, wchar_t** argv);

boost::asio::awaitable<Status> install_service(std::optional<std::string> server_url,
                                               std::optional<std::string> api_key,
                                               bool skip_legacy_check);
boost::asio::awaitable<Status> uninstall_service();
boost::asio::awaitable<Status> start_agent_service();
boost::asio::awaitable<Status> stop_agent_service();

// The service half of the status subcommand: the agent service as the
// Service Control Manager sees it, printed on standard output.
Status print_service_status();

}  // namespace kestrum
