#include "protocol/config_update.h"

#include "protocol/record.h"

namespace kestrum::protocol {

constexpr auto describe(Type<MetricsConfigUpdate>) {
  using T = MetricsConfigUpdate;
  return record<T>("MetricsConfigUpdate", opt("interval_seconds", &T::interval_seconds),
                   opt("collect_cpu", &T::collect_cpu), opt("collect_memory", &T::collect_memory),
                   opt("collect_disk", &T::collect_disk), opt("collect_network", &T::collect_network),
                   opt("collect_temperatures", &T::collect_temperatures),
                   opt("collect_user_info", &T::collect_user_info),
                   opt("collect_public_ip", &T::collect_public_ip));
}

constexpr auto describe(Type<TrayConfigUpdate>) {
  using T = TrayConfigUpdate;
  return record<T>("TrayConfigUpdate", opt("enabled", &T::enabled), opt("show_status", &T::show_status),
                   opt("show_info", &T::show_info), opt("allow_force_checkin", &T::allow_force_checkin),
                   opt("allow_view_logs", &T::allow_view_logs),
                   opt("allow_open_dashboard", &T::allow_open_dashboard),
                   opt("allow_stop_agent", &T::allow_stop_agent), opt("dashboard_url", &T::dashboard_url));
}

constexpr auto describe(Type<MaintenanceWindow>) {
  using T = MaintenanceWindow;
  return record<T>("MaintenanceWindow", req("start_hour", &T::start_hour), req("end_hour", &T::end_hour),
                   req("days", &T::days));
}

constexpr auto describe(Type<UpdatesConfigUpdate>) {
  using T = UpdatesConfigUpdate;
  return record<T>("UpdatesConfigUpdate", opt("auto_update", &T::auto_update), opt("channel", &T::channel),
                   opt("defer_hours", &T::defer_hours), opt("maintenance_window", &T::maintenance_window));
}

constexpr auto describe(Type<UserInventoryConfigUpdate>) {
  using T = UserInventoryConfigUpdate;
  return record<T>("UserInventoryConfigUpdate", req("interval_hours", &T::interval_hours));
}

constexpr auto describe(Type<ConfigUpdatePayload>) {
  using T = ConfigUpdatePayload;
  return record<T>("ConfigUpdatePayload", opt("metrics", &T::metrics), opt("tray", &T::tray),
                   opt("updates", &T::updates), opt("user_inventory", &T::user_inventory));
}

Result<ConfigUpdatePayload> read_config_update(const Value& payload) {
  // The payload was held as one JSON document, whose repeated keys have
  // already been folded; it has no place in the frame to report.
  ReadError err;
  ConfigUpdatePayload out;
  if (!read_held_into(payload, HeldFlavor::JsonValue, err, out)) return Error(err.message);
  return out;
}

std::string debug_text(const MaintenanceWindow& window) { return debug_text_of(window); }

}  // namespace kestrum::protocol
