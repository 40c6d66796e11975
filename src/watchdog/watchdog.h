// The watchdog service.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"

namespace kestrum::watchdog {

inline constexpr const wchar_t* kWatchdogServiceName = L"KestrumWatchdog";

// Makes sure the KestrumWatchdog service exists and runs: starts it when it
// is stopped, creates and starts it when it is missing. Errors begin
// "ensure_watchdog_running: "; callers treat them as non-fatal.
Status ensure_watchdog_running();

// Hands the process to the Service Control Manager as KestrumWatchdog and
// returns when that service has stopped.
boost::asio::awaitable<Status> run_watchdog_dispatcher();

}  // namespace kestrum::watchdog
