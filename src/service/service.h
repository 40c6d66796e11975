// The agent's Windows service and the console commands that control it, as
// the entry's dispatch calls them. The commands block (service manager calls
// and fixed pauses), so they run on the blocking pool.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"

namespace kestrum {

boost::asio::awaitable<Status> install_service(std::optional<std::string> server_url,
                                               std::optional<std::string> api_key,
                                               bool skip_legacy_check);
boost::asio::awaitable<Status> uninstall_service();
boost::asio::awaitable<Status> start_agent_service();
boost::asio::awaitable<Status> stop_agent_service();

// The service half of the status subcommand: the agent service as the
// Service Control Manager sees it, printed on standard output.
boost::asio::awaitable<Status> print_service_status();

}  // namespace kestrum
