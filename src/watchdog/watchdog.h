// The watchdog service.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "error.h"

namespace kestrum::watchdog {

inline constexpr const wchar_t* kWatchdogServiceName = L"KestrumWatchdog";

// Hands the process to the Service Control Manager as KestrumWatchdog and
// returns when that service has stopped.
boost::asio::awaitable<Status> run_watchdog_dispatcher();

}  // namespace kestrum::watchdog
