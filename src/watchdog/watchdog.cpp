#include "watchdog/watchdog.h"

#include <fmt/format.h>

#include "platform/service_dispatcher.h"

namespace kestrum::watchdog {

namespace {
void watchdog_service_main(int, wchar_t**) {}
}  // namespace

// The service installer is not part of this build yet.
Status ensure_watchdog_running() {
  return Error("ensure_watchdog_running: watchdog service installer not available in this build");
}

boost::asio::awaitable<Status> run_watchdog_dispatcher() {
  Status status = platform::run_service_dispatcher(kWatchdogServiceName, &watchdog_service_main);
  if (!status) co_return Error(fmt::format("Watchdog service dispatcher failed: {}", status.error().message()));
  co_return status;
}

}  // namespace kestrum::watchdog
