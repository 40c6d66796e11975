// The timings of kestrum-agent-loopback.exe: the product's values, except
// those named in KESTRUM_TEST_TIMINGS ("name=milliseconds,name=milliseconds"),
// so that the Wine tests can run the services' minutes of back-off and polling
// in seconds. Services see the variable through the prefix's machine
// environment. Linked in place of src/core/timings.cpp; the release
// executable never reads the variable.
#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "core/timings.h"
#include "platform/env.h"

namespace kestrum {

namespace {

using Field = std::chrono::milliseconds Timings::*;

// The timings of the services, the watchdog and the session, the ones the
// tests shorten.
constexpr std::pair<std::string_view, Field> kFields[] = {
    {"service_reconnect_pause", &Timings::service_reconnect_pause},
    {"service_state_query_pause", &Timings::service_state_query_pause},
    {"service_stop_before_delete", &Timings::service_stop_before_delete},
    {"service_after_delete", &Timings::service_after_delete},
    {"uninstall_before_binary_delete", &Timings::uninstall_before_binary_delete},
    {"watchdog_poll_interval", &Timings::watchdog_poll_interval},
    {"watchdog_restart_backoff_step", &Timings::watchdog_restart_backoff_step},
    {"watchdog_restart_window", &Timings::watchdog_restart_window},
    {"watchdog_stop_wait", &Timings::watchdog_stop_wait},
    {"watchdog_stop_poll", &Timings::watchdog_stop_poll},
    {"watchdog_alert_timeout", &Timings::watchdog_alert_timeout},
    {"watchdog_suppress_unit", &Timings::watchdog_suppress_unit},
    {"auth_timeout", &Timings::auth_timeout},
    {"silence_limit", &Timings::silence_limit},
};

void apply(Timings& t, std::string_view entry) {
  const auto eq = entry.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view name = entry.substr(0, eq);
  const std::string_view value = entry.substr(eq + 1);
  long long ms = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (ec != std::errc() || end != value.data() + value.size() || ms < 0) return;
  for (const auto& [known, field] : kFields)
    if (known == name) t.*field = std::chrono::milliseconds(ms);
}

Timings test_timings() {
  Timings t;
  std::string_view rest;
  const std::optional<std::string> spec = platform::get_env("KESTRUM_TEST_TIMINGS");
  if (spec) rest = *spec;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    apply(t, rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return t;
}

}  // namespace

const Timings& default_timings() {
  static const Timings timings = test_timings();
  return timings;
}

}  // namespace kestrum
