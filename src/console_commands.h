// The console subcommands generate-config and status.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "error.h"

namespace kestrum {

boost::asio::awaitable<Status> generate_config(std::filesystem::path output);
boost::asio::awaitable<Status> show_status(std::filesystem::path config_path);

}  // namespace kestrum
