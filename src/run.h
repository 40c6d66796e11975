// The foreground run path.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "error.h"

namespace kestrum {

boost::asio::awaitable<Status> run_agent(std::filesystem::path config_path);

}  // namespace kestrum
