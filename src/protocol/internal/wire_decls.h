// Every record and enumeration of the wire protocol, declared once, in
// declared order (the order of the array forms, of the missing-field checks
// and of the written keys). Included by the protocol's own sources only.
#pragma once

#include "protocol/agent_message.h"
#include "protocol/config_update.h"
#include "protocol/record.h"
#include "protocol/server_message.h"

namespace kestrum::protocol {

// ===================================================== server to agent

constexpr auto describe(Type<AuthAckPayload>) {
  using T = AuthAckPayload;
  // The first string is the record's name in debug text, as the MaintenanceWindow example in
  // config_update.h shows. Of these keys only success is req.
  return record<T>("AuthAckPayload", req("success", &T::success), opt("agent_id", &T::agent_id),
                   opt("error", &T::error), def("update_confirmed", &T::update_confirmed));
}

// Read as a bare string, "system" or "user_session"; the second name of each is its CamelCase
// spelling.
constexpr auto describe(Type<CommandContext>) {
  return unit_enum(variant("system", CommandContext::System, "System"),
                   variant("user_session", CommandContext::UserSession, "UserSession"));
}

constexpr auto describe(Type<CommandType::Script>) {
  using T = CommandType::Script;
  // This is the body of {"script": ...} in CommandType; interpreter is its only key and is
  // required, so any array form holds just that one item.
  return struct_variant<T>("CommandType::Script", req("interpreter", &T::interpreter));
}

constexpr auto describe(Type<CommandType::ClaudeTask>) {
  using T = CommandType::ClaudeTask;
  // This is the body of {"claude_task": ...}; only task is required, and any array form lists the
  // items as task, working_directory, context_files.
  return struct_variant<T>("CommandType::ClaudeTask", req("task", &T::task),
                           opt("working_directory", &T::working_directory),
                           opt("context_files", &T::context_files));
}

// CommandType (externally tagged, a second name for PowerShell): its codec
// follows below.

constexpr auto describe(Type<CommandPayload>) {
  using T = CommandPayload;
  // id comes first, so when id and command are both missing, the missing-field error names id.
  // command_type is read by the hand-written Codec<CommandType> further down.
  return record<T>("CommandPayload", req("id", &T::id), req("command_type", &T::command_type),
                   req("command", &T::command), opt("timeout_seconds", &T::timeout_seconds),
                   req("elevated", &T::elevated), def("context", &T::context));
}

constexpr auto describe(Type<UpdatePayload>) {
  using T = UpdatePayload;
  // All four keys before force are required and are checked in this order: with every key missing,
  // update_id is the one reported.
  return record<T>("UpdatePayload", req("update_id", &T::update_id), req("target_version", &T::target_version),
                   req("download_url", &T::download_url), req("checksum_sha256", &T::checksum_sha256),
                   def("force", &T::force));
}

constexpr auto describe(Type<UserActionType::SetPasswordNeverExpires>) {
  using T = UserActionType::SetPasswordNeverExpires;
  return struct_variant<T>("UserActionType::SetPasswordNeverExpires", req("value", &T::value));
}
constexpr auto describe(Type<UserActionType::SetEnabled>) {
  using T = UserActionType::SetEnabled;
  return struct_variant<T>("UserActionType::SetEnabled", req("value", &T::value));
}
constexpr auto describe(Type<UserActionType::CreateLocalUser>) {
  using T = UserActionType::CreateLocalUser;
  // password_hash may be absent, but like every field marked redacted() it is flagged for
  // redaction whenever present.
  return struct_variant<T>("UserActionType::CreateLocalUser",
                           opt("password_hash", &T::password_hash).redacted(), req("is_admin", &T::is_admin));
}
constexpr auto describe(Type<UserActionType::ResetPassword>) {
  using T = UserActionType::ResetPassword;
  // new_password is both required and redacted, so a reset_password action without it fails.
  return struct_variant<T>("UserActionType::ResetPassword", req("new_password", &T::new_password).redacted());
}

constexpr auto describe(Type<UserActionType>) {
  using E = UserActionType;
  // Internally tagged: the "type" key sits among the variant's own fields, as in {"type":
  // "set_enabled", "value": ...}. The two int_unit kinds carry nothing but the tag, as in {"type":
  // "add_to_group"}.
  return internally_tagged<E>(
      "UserActionType", "type",
      int_fields<E, E::SetPasswordNeverExpires>("set_password_never_expires", "SetPasswordNeverExpires"),
      int_fields<E, E::SetEnabled>("set_enabled", "SetEnabled"),
      int_fields<E, E::CreateLocalUser>("create_local_user", "CreateLocalUser"),
      int_fields<E, E::ResetPassword>("reset_password", "ResetPassword"),
      int_unit<E, E::AddToGroup>("add_to_group", "AddToGroup"),
      int_unit<E, E::RemoveFromGroup>("remove_from_group", "RemoveFromGroup"));
}

constexpr auto describe(Type<UserActionPayload>) {
  using T = UserActionPayload;
  // action is read through the UserActionType description above, and group_name is declared with
  // def rather than req.
  return record<T>("UserActionPayload", req("action_id", &T::action_id), req("username", &T::username),
                   req("action", &T::action), def("group_name", &T::group_name));
}

constexpr auto describe(Type<TunnelDataPayload::Terminal>) {
  using T = TunnelDataPayload::Terminal;
  // With map_only, the terminal body must be an object; an array form is refused.
  return struct_variant<T>("TunnelDataPayload::Terminal", req("command", &T::command)).map_only();
}
constexpr auto describe(Type<TunnelDataPayload::TerminalOutput>) {
  using T = TunnelDataPayload::TerminalOutput;
  // The keys stdout and stderr fill stdout_text and stderr_text; exit_code is the only optional
  // one.
  return struct_variant<T>("TunnelDataPayload::TerminalOutput", req("stdout", &T::stdout_text),
                           req("stderr", &T::stderr_text), opt("exit_code", &T::exit_code))
      .map_only();
}
constexpr auto describe(Type<TunnelDataPayload>) {
  using E = TunnelDataPayload;
  // Adjacently tagged: {"type": "terminal", "payload": {...}}, with the variant's fields held
  // directly in the payload object.
  return adjacently_tagged<E>("TunnelDataPayload", "type", "payload",
                              adj_inline<E, E::Terminal>("terminal", "Terminal"),
                              adj_inline<E, E::TerminalOutput>("terminal_output", "TerminalOutput"));
}

constexpr auto describe(Type<CheckPayload>) {
  using T = CheckPayload;
  // Only check_id, check_type and name are required. The other keys are all optional and grouped
  // by prefix (disk_, ping_, port_, script_, service_), and none of them is checked against
  // check_type here.
  return record<T>(
      "CheckPayload", req("check_id", &T::check_id), req("check_type", &T::check_type), req("name", &T::name),
      opt("warning_threshold", &T::warning_threshold), opt("error_threshold", &T::error_threshold),
      opt("disk_drive", &T::disk_drive), opt("ping_hostname", &T::ping_hostname),
      opt("ping_count", &T::ping_count), opt("port_hostname", &T::port_hostname),
      opt("port_number", &T::port_number), opt("port_timeout_seconds", &T::port_timeout_seconds),
      opt("script_body", &T::script_body), opt("script_shell", &T::script_shell),
      opt("script_args", &T::script_args), opt("script_timeout_seconds", &T::script_timeout_seconds),
      opt("script_success_return_codes", &T::script_success_return_codes),
      opt("script_warning_return_codes", &T::script_warning_return_codes),
      opt("script_info_return_codes", &T::script_info_return_codes), opt("service_name", &T::service_name),
      opt("service_restart_if_stopped", &T::service_restart_if_stopped),
      opt("service_pass_if_not_exist", &T::service_pass_if_not_exist),
      opt("run_interval_seconds", &T::run_interval_seconds));
}

constexpr auto describe(Type<DiscoveryScanConfig>) {
  using T = DiscoveryScanConfig;
  // All five keys are required; when several are missing, ip_ranges is checked first.
  return record<T>("DiscoveryScanConfig", req("ip_ranges", &T::ip_ranges), req("exclusions", &T::exclusions),
                   req("ports", &T::ports), req("timeout_ms", &T::timeout_ms),
                   req("concurrency", &T::concurrency));
}

constexpr auto describe(Type<RegistryOperationPayload>) {
  using T = RegistryOperationPayload;
  // value_name is the only optional key; the other three must be present.
  return record<T>("RegistryOperationPayload", req("operation_id", &T::operation_id),
                   req("operation_type", &T::operation_type), req("path", &T::path),
                   opt("value_name", &T::value_name));
}

// The inline fields of server messages: objects only.
constexpr auto describe(Type<ServerMessage::Ack>) {
  using T = ServerMessage::Ack;
  // message_id is optional, so an ack whose payload is an empty object reads successfully.
  return struct_variant<T>("ServerMessage::Ack", opt("message_id", &T::message_id)).map_only();
}
constexpr auto describe(Type<ServerMessage::Error>) {
  using T = ServerMessage::Error;
  // code and message are both required.
  return struct_variant<T>("ServerMessage::Error", req("code", &T::code), req("message", &T::message)).map_only();
}
constexpr auto describe(Type<ServerMessage::CancelCommand>) {
  using T = ServerMessage::CancelCommand;
  return struct_variant<T>("ServerMessage::CancelCommand", req("command_id", &T::command_id)).map_only();
}
constexpr auto describe(Type<ServerMessage::TunnelOpen>) {
  using T = ServerMessage::TunnelOpen;
  // Both session_id and tech_id are required; tunnel_close below needs only session_id.
  return struct_variant<T>("ServerMessage::TunnelOpen", req("session_id", &T::session_id),
                           req("tech_id", &T::tech_id))
      .map_only();
}
constexpr auto describe(Type<ServerMessage::TunnelClose>) {
  using T = ServerMessage::TunnelClose;
  return struct_variant<T>("ServerMessage::TunnelClose", req("session_id", &T::session_id)).map_only();
}
constexpr auto describe(Type<ServerMessage::TunnelData>) {
  using T = ServerMessage::TunnelData;
  return struct_variant<T>("ServerMessage::TunnelData", req("channel_id", &T::channel_id), req("data", &T::data))
      .map_only();
}
constexpr auto describe(Type<ServerMessage::RunScript>) {
  using T = ServerMessage::RunScript;
  // Every key is required, args and env_vars included. env_vars uses Redact::EnvValues, a separate
  // mode from the plain redacted() on fields such as api_key.
  return struct_variant<T>("ServerMessage::RunScript", req("run_id", &T::run_id), req("shell", &T::shell),
                           req("body", &T::body), req("timeout_seconds", &T::timeout_seconds),
                           req("args", &T::args), req("env_vars", &T::env_vars).redacted(Redact::EnvValues),
                           req("run_as_user", &T::run_as_user))
      .map_only();
}
constexpr auto describe(Type<ServerMessage::ChecksPayload>) {
  using T = ServerMessage::ChecksPayload;
  return struct_variant<T>("ServerMessage::ChecksPayload", req("checks", &T::checks)).map_only();
}
constexpr auto describe(Type<ServerMessage::DiscoveryScan>) {
  using T = ServerMessage::DiscoveryScan;
  // Both scan_id and config are required, and map_only holds as it does for every inline server
  // payload.
  return struct_variant<T>("ServerMessage::DiscoveryScan", req("scan_id", &T::scan_id), req("config", &T::config))
      .map_only();
}

constexpr auto describe(Type<ServerMessage>) {
  using E = ServerMessage;
  // Each server message is {"type": ..., "payload": ...}. adj_record reads the payload as that
  // kind's record, adj_inline reads it into the variant's own fields, and adj_unit takes no
  // payload. adj_value keeps config_update's payload as a held JSON value, which
  // read_config_update reads later. The type string picks the alternative, so every name must stay
  // unique.
  return adjacently_tagged<E>(
      "ServerMessage", "type", "payload",                                  //
      adj_record<E, E::AuthAck>("auth_ack", "AuthAck"),                    //
      adj_record<E, E::Command>("command", "Command"),                     //
      adj_value<E, E::ConfigUpdate>("config_update", "ConfigUpdate"),      //
      adj_record<E, E::Update>("update", "Update"),                        //
      adj_inline<E, E::Ack>("ack", "Ack"),                                 //
      adj_inline<E, E::Error>("error", "Error"),                           //
      adj_unit<E, E::RequestLogUpload>("request_log_upload", "RequestLogUpload"),
      adj_inline<E, E::CancelCommand>("cancel_command", "CancelCommand"),  //
      adj_inline<E, E::TunnelOpen>("tunnel_open", "TunnelOpen"),           //
      adj_inline<E, E::TunnelClose>("tunnel_close", "TunnelClose"),        //
      adj_inline<E, E::TunnelData>("tunnel_data", "TunnelData"),           //
      adj_inline<E, E::RunScript>("run_script", "RunScript"),              //
      adj_unit<E, E::RequestInventory>("request_inventory", "RequestInventory"),
      adj_unit<E, E::RequestUserInventory>("request_user_inventory", "RequestUserInventory"),
      adj_record<E, E::UserAction>("user_action", "UserAction"),        //
      adj_unit<E, E::RunChecks>("run_checks", "RunChecks"),             //
      adj_inline<E, E::ChecksPayload>("checks_payload", "ChecksPayload"),  //
      adj_inline<E, E::DiscoveryScan>("discovery_scan", "DiscoveryScan"),  //
      adj_record<E, E::RegistryOperation>("registry_operation", "RegistryOperation"));
}

// ===================================================== live settings

constexpr auto describe(Type<MetricsConfigUpdate>) {
  using T = MetricsConfigUpdate;
  // Every key is optional, so an empty object is a valid metrics section that sets nothing.
  return record<T>("MetricsConfigUpdate", opt("interval_seconds", &T::interval_seconds),
                   opt("collect_cpu", &T::collect_cpu), opt("collect_memory", &T::collect_memory),
                   opt("collect_disk", &T::collect_disk), opt("collect_network", &T::collect_network),
                   opt("collect_temperatures", &T::collect_temperatures),
                   opt("collect_user_info", &T::collect_user_info),
                   opt("collect_public_ip", &T::collect_public_ip));
}

constexpr auto describe(Type<TrayConfigUpdate>) {
  using T = TrayConfigUpdate;
  // Also all optional; dashboard_url is the only key that is not a bool.
  return record<T>("TrayConfigUpdate", opt("enabled", &T::enabled), opt("show_status", &T::show_status),
                   opt("show_info", &T::show_info), opt("allow_force_checkin", &T::allow_force_checkin),
                   opt("allow_view_logs", &T::allow_view_logs),
                   opt("allow_open_dashboard", &T::allow_open_dashboard),
                   opt("allow_stop_agent", &T::allow_stop_agent), opt("dashboard_url", &T::dashboard_url));
}

constexpr auto describe(Type<MaintenanceWindow>) {
  using T = MaintenanceWindow;
  // Unlike the keys of its parent, all three are required: a maintenance_window object without
  // days makes read_config_update fail.
  return record<T>("MaintenanceWindow", req("start_hour", &T::start_hour), req("end_hour", &T::end_hour),
                   req("days", &T::days));
}

constexpr auto describe(Type<UpdatesConfigUpdate>) {
  using T = UpdatesConfigUpdate;
  // maintenance_window is read with the MaintenanceWindow description, so its required keys apply
  // only when it is present.
  return record<T>("UpdatesConfigUpdate", opt("auto_update", &T::auto_update), opt("channel", &T::channel),
                   opt("defer_hours", &T::defer_hours), opt("maintenance_window", &T::maintenance_window));
}

constexpr auto describe(Type<UserInventoryConfigUpdate>) {
  using T = UserInventoryConfigUpdate;
  // interval_hours is required, so "user_inventory": {} fails the read even though the section
  // itself is optional.
  return record<T>("UserInventoryConfigUpdate", req("interval_hours", &T::interval_hours));
}

constexpr auto describe(Type<ConfigUpdatePayload>) {
  using T = ConfigUpdatePayload;
  // Each section is optional, and a section left out stays nullopt in ConfigUpdatePayload.
  return record<T>("ConfigUpdatePayload", opt("metrics", &T::metrics), opt("tray", &T::tray),
                   opt("updates", &T::updates), opt("user_inventory", &T::user_inventory));
}

// ===================================================== agent to server
// req: never absent; opt: written as null when absent; omit: left out.

constexpr auto describe(Type<AuthPayload>) {
  using T = AuthPayload;
  // api_key is redacted. previous_version and pending_update_id are omit, so an auth sent without
  // them carries neither key, not even as null.
  return record<T>("AuthPayload", req("api_key", &T::api_key).redacted(), req("device_id", &T::device_id),
                   req("hostname", &T::hostname), req("os_type", &T::os_type), req("os_version", &T::os_version),
                   req("agent_version", &T::agent_version), req("architecture", &T::architecture),
                   omit("previous_version", &T::previous_version),
                   omit("pending_update_id", &T::pending_update_id));
}

constexpr auto describe(Type<TemperatureReading>) {
  using T = TemperatureReading;
  // critical_value is left out when absent, not written as null.
  return record<T>("TemperatureReading", req("label", &T::label), req("value", &T::value),
                   req("sensor_type", &T::sensor_type), req("unit", &T::unit),
                   omit("critical_value", &T::critical_value));
}

constexpr auto describe(Type<ProcessInfo>) {
  using T = ProcessInfo;
  // user is left out entirely when absent.
  return record<T>("ProcessInfo", req("pid", &T::pid), req("name", &T::name), req("cpu_percent", &T::cpu_percent),
                   req("memory_bytes", &T::memory_bytes), omit("user", &T::user));
}

constexpr auto describe(Type<MetricsPayload>) {
  using T = MetricsPayload;
  // The three opt keys are written as null when absent, while the temperature and top-process keys
  // are left out entirely; moving a field from one kind to the other changes what the server
  // receives.
  return record<T>(
      "MetricsPayload", req("timestamp", &T::timestamp), req("cpu_percent", &T::cpu_percent),
      req("memory_percent", &T::memory_percent), req("memory_used_bytes", &T::memory_used_bytes),
      req("memory_total_bytes", &T::memory_total_bytes), req("disk_percent", &T::disk_percent),
      req("disk_used_bytes", &T::disk_used_bytes), req("disk_total_bytes", &T::disk_total_bytes),
      req("network_rx_bytes", &T::network_rx_bytes), req("network_tx_bytes", &T::network_tx_bytes),
      req("os_type", &T::os_type), req("os_version", &T::os_version), req("hostname", &T::hostname),
      req("uptime_seconds", &T::uptime_seconds), req("boot_time", &T::boot_time),
      opt("logged_in_user", &T::logged_in_user), opt("user_idle_seconds", &T::user_idle_seconds),
      opt("public_ip", &T::public_ip), omit("cpu_temp_celsius", &T::cpu_temp_celsius),
      omit("gpu_temp_celsius", &T::gpu_temp_celsius), omit("temperatures", &T::temperatures),
      omit("top_processes_cpu", &T::top_processes_cpu), omit("top_processes_memory", &T::top_processes_memory));
}

constexpr auto describe(Type<NetworkInterfaceInfo>) {
  using T = NetworkInterfaceInfo;
  // mac_address is written as null when absent, while the three address lists are always written.
  return record<T>("NetworkInterfaceInfo", req("name", &T::name), opt("mac_address", &T::mac_address),
                   req("ipv4_addresses", &T::ipv4_addresses), req("ipv6_addresses", &T::ipv6_addresses),
                   req("ipv4_subnets", &T::ipv4_subnets));
}

constexpr auto describe(Type<NetworkStatePayload>) {
  using T = NetworkStatePayload;
  // All three keys are always written.
  return record<T>("NetworkStatePayload", req("timestamp", &T::timestamp), req("interfaces", &T::interfaces),
                   req("state_hash", &T::state_hash));
}

constexpr auto describe(Type<LogLine>) {
  using T = LogLine;
  return record<T>("LogLine", req("log_ts", &T::log_ts), req("level", &T::level), req("message", &T::message),
                   req("raw_line", &T::raw_line));
}

constexpr auto describe(Type<LogUploadPayload>) {
  using T = LogUploadPayload;
  return record<T>("LogUploadPayload", req("from_timestamp", &T::from_timestamp),
                   req("to_timestamp", &T::to_timestamp), req("lines", &T::lines));
}

constexpr auto describe(Type<DiskInfo>) {
  using T = DiskInfo;
  return record<T>("DiskInfo", req("name", &T::name), req("mount", &T::mount), req("total_gb", &T::total_gb),
                   req("fs_type", &T::fs_type));
}

constexpr auto describe(Type<InventoryNetworkInterface>) {
  using T = InventoryNetworkInterface;
  // speed_mbps is written as null when absent.
  return record<T>("InventoryNetworkInterface", req("name", &T::name), req("ip", &T::ip), req("mac", &T::mac),
                   opt("speed_mbps", &T::speed_mbps));
}

constexpr auto describe(Type<InstalledSoftware>) {
  using T = InstalledSoftware;
  return record<T>("InstalledSoftware", req("name", &T::name), req("version", &T::version),
                   req("publisher", &T::publisher));
}

constexpr auto describe(Type<ServiceInfo>) {
  using T = ServiceInfo;
  return record<T>("ServiceInfo", req("name", &T::name), req("display_name", &T::display_name),
                   req("status", &T::status), req("start_type", &T::start_type));
}

constexpr auto describe(Type<InventoryReportPayload>) {
  using T = InventoryReportPayload;
  // The hardware and OS details are opt and so are written as null when absent; the four lists,
  // agent_version, the platform flags and hosted_vm_uuids are always written.
  return record<T>(
      "InventoryReportPayload", opt("manufacturer", &T::manufacturer), opt("model", &T::model),
      opt("serial_number", &T::serial_number), opt("bios_version", &T::bios_version),
      opt("cpu_model", &T::cpu_model), opt("cpu_cores", &T::cpu_cores), opt("cpu_threads", &T::cpu_threads),
      opt("cpu_speed_mhz", &T::cpu_speed_mhz), opt("total_memory_mb", &T::total_memory_mb),
      req("disks", &T::disks), req("network_interfaces", &T::network_interfaces),
      req("installed_software", &T::installed_software), req("services", &T::services),
      opt("os_name", &T::os_name), opt("os_version", &T::os_version), opt("os_build", &T::os_build),
      req("agent_version", &T::agent_version), req("is_virtual_machine", &T::is_virtual_machine),
      opt("hypervisor_type", &T::hypervisor_type), opt("vm_uuid", &T::vm_uuid),
      req("is_hypervisor", &T::is_hypervisor), req("hosted_vm_uuids", &T::hosted_vm_uuids),
      req("is_container", &T::is_container), req("is_unraid", &T::is_unraid));
}

constexpr auto describe(Type<UserAccount>) {
  using T = UserAccount;
  // display_name, last_logon, email, upn, department and title are written as null when absent;
  // the account flags are always present.
  return record<T>("UserAccount", req("username", &T::username), opt("display_name", &T::display_name),
                   req("account_type", &T::account_type), req("enabled", &T::enabled),
                   req("password_never_expires", &T::password_never_expires),
                   req("password_expired", &T::password_expired), opt("last_logon", &T::last_logon),
                   req("is_admin", &T::is_admin), opt("email", &T::email), opt("upn", &T::upn),
                   opt("department", &T::department), opt("title", &T::title));
}

constexpr auto describe(Type<UserGroup>) {
  using T = UserGroup;
  return record<T>("UserGroup", req("name", &T::name), opt("description", &T::description),
                   req("group_type", &T::group_type), req("members", &T::members));
}

constexpr auto describe(Type<UserInventory>) {
  using T = UserInventory;
  // domain_name and m365_tenant_id are the only keys written as null when absent.
  return record<T>("UserInventory", req("users", &T::users), req("domain_join_type", &T::domain_join_type),
                   opt("domain_name", &T::domain_name), opt("m365_tenant_id", &T::m365_tenant_id),
                   req("is_dc", &T::is_dc), req("groups", &T::groups));
}

constexpr auto describe(Type<CommandResultPayload>) {
  using T = CommandResultPayload;
  // The keys stdout and stderr are written from stdout_text and stderr_text, and every key is
  // always written.
  return record<T>("CommandResultPayload", req("command_id", &T::command_id), req("exit_code", &T::exit_code),
                   req("stdout", &T::stdout_text), req("stderr", &T::stderr_text),
                   req("duration_ms", &T::duration_ms));
}

constexpr auto describe(Type<ScriptResultPayload>) {
  using T = ScriptResultPayload;
  // Has the same shape as command_result, but is keyed by run_id and timed in execution_time_ms.
  return record<T>("ScriptResultPayload", req("run_id", &T::run_id), req("exit_code", &T::exit_code),
                   req("stdout", &T::stdout_text), req("stderr", &T::stderr_text),
                   req("execution_time_ms", &T::execution_time_ms));
}

constexpr auto describe(Type<UserActionResultPayload>) {
  using T = UserActionResultPayload;
  // message is written as null when absent.
  return record<T>("UserActionResultPayload", req("action_id", &T::action_id), req("success", &T::success),
                   opt("message", &T::message));
}

constexpr auto describe(Type<CheckResultPayload>) {
  using T = CheckResultPayload;
  // more_info is required, while value, stdout, stderr and exit_code are written as null when
  // absent.
  return record<T>("CheckResultPayload", req("check_id", &T::check_id), req("status", &T::status),
                   opt("value", &T::value), req("more_info", &T::more_info), opt("stdout", &T::stdout_text),
                   opt("stderr", &T::stderr_text), opt("exit_code", &T::exit_code));
}

constexpr auto describe(Type<RegistryKeyEntry>) {
  using T = RegistryKeyEntry;
  return record<T>("RegistryKeyEntry", req("name", &T::name), req("path", &T::path));
}

namespace detail {

// While a split serialisation runs on this thread, DataText bytes of at
// least `min_bytes` go here instead of into the text.
struct SpliceSink {
  // The threshold in bytes: smaller buffers are written inline as hex, and 0 sends every
  // byte-backed DataText to the splices.
  std::size_t min_bytes;
  // Points into the SplitText being built, and is valid only while serialize_agent_message_split
  // runs.
  std::vector<SplitText::Splice>* splices;
};
// Being thread_local, a split serialisation never diverts the DataText that other threads write;
// inline makes it one variable in every source that includes this header.
inline thread_local SpliceSink* splice_sink = nullptr;

}  // namespace detail

template <>
struct Codec<DataText> {
  // Incoming text is kept as plain text and never decoded from hex; if the string read fails, out
  // is left untouched.
  static bool read(JsonReader& r, DataText& out) {
    std::string text;
    if (!Codec<std::string>::read(r, text)) return false;
    out = DataText(std::move(text));
    return true;
  }
  // Works the same way for a held value, passing on false from the string read.
  static bool read(const Value& v, Held& h, DataText& out) {
    std::string text;
    if (!Codec<std::string>::read(v, h, text)) return false;
    out = DataText(std::move(text));
    return true;
  }
  static void write(std::string& out, const DataText& v) {
    const auto& bytes = v.hex_bytes();
    // A DataText with no byte buffer is written as an ordinary JSON string.
    if (!bytes) return json::append_string(out, v.plain());
    // The quotes are written in both branches, so joined() gives the same text that
    // serialize_agent_message writes.
    out.push_back('"');
    // The recorded offset is the position just after the opening quote, so the hex lands between
    // the quotes. It is only correct if every enclosing codec writes straight into this same
    // string.
    if (detail::splice_sink && bytes->size() >= detail::splice_sink->min_bytes)
      detail::splice_sink->splices->push_back({out.size(), bytes});
    else
      json::append_hex_pairs(out, *bytes);
    out.push_back('"');
  }
  // Debug text shows the full hex of any bytes, because text() renders them.
  static void debug(std::string& out, const DataText& v) { append_debug_string(out, v.text()); }
};

constexpr auto describe(Type<RegistryValueEntry>) {
  using T = RegistryValueEntry;
  // data_text is written by the DataText codec, so a large value becomes a splice in a split
  // serialisation.
  return record<T>("RegistryValueEntry", req("name", &T::name), req("value_type", &T::value_type),
                   req("data_text", &T::data_text));
}

constexpr auto describe(Type<RegistryResultPayload>) {
  using T = RegistryResultPayload;
  // keys, values, value and error are each written as null when absent.
  return record<T>("RegistryResultPayload", req("operation_id", &T::operation_id), req("success", &T::success),
                   opt("keys", &T::keys), opt("values", &T::values), opt("value", &T::value),
                   opt("error", &T::error));
}

constexpr auto describe(Type<DiscoveredDevice>) {
  using T = DiscoveredDevice;
  // mac, hostname and os_hint are written as null when absent; open_ports is always written.
  return record<T>("DiscoveredDevice", req("ip", &T::ip), opt("mac", &T::mac), opt("hostname", &T::hostname),
                   req("open_ports", &T::open_ports), opt("os_hint", &T::os_hint));
}

constexpr auto describe(Type<DiscoveryResultPayload>) {
  using T = DiscoveryResultPayload;
  return record<T>("DiscoveryResultPayload", req("scan_id", &T::scan_id), req("device", &T::device));
}

constexpr auto describe(Type<DiscoveryCompletePayload>) {
  using T = DiscoveryCompletePayload;
  // All three keys are always written.
  return record<T>("DiscoveryCompletePayload", req("scan_id", &T::scan_id), req("total_found", &T::total_found),
                   req("duration_ms", &T::duration_ms));
}

constexpr auto describe(Type<UpdateStatus>) {
  using S = UpdateStatus;
  // Written as bare snake_case strings, such as "rolled_back" for RolledBack.
  return unit_enum(variant("starting", S::Starting, "Starting"), variant("downloading", S::Downloading, "Downloading"),
                   variant("verifying", S::Verifying, "Verifying"), variant("installing", S::Installing, "Installing"),
                   variant("restarting", S::Restarting, "Restarting"), variant("completed", S::Completed, "Completed"),
                   variant("failed", S::Failed, "Failed"), variant("rolled_back", S::RolledBack, "RolledBack"));
}

constexpr auto describe(Type<UpdateResultPayload>) {
  using T = UpdateResultPayload;
  // new_version and error are written as null when absent; old_version is always written.
  return record<T>("UpdateResultPayload", req("update_id", &T::update_id), req("status", &T::status),
                   req("old_version", &T::old_version), opt("new_version", &T::new_version),
                   opt("error", &T::error));
}

constexpr auto describe(Type<WatchdogEventKind>) {
  using K = WatchdogEventKind;
  // Written as bare strings, such as "max_restarts_reached".
  return unit_enum(variant("stopped", K::Stopped, "Stopped"), variant("restarted", K::Restarted, "Restarted"),
                   variant("restart_failed", K::RestartFailed, "RestartFailed"),
                   variant("max_restarts_reached", K::MaxRestartsReached, "MaxRestartsReached"),
                   variant("recovered", K::Recovered, "Recovered"));
}

constexpr auto describe(Type<WatchdogEventPayload>) {
  using T = WatchdogEventPayload;
  // details is written as null when absent.
  return record<T>("WatchdogEventPayload", req("name", &T::name), req("event", &T::event),
                   opt("details", &T::details));
}

constexpr auto describe(Type<AgentMessage::CommandCancelled>) {
  using T = AgentMessage::CommandCancelled;
  // Inline fields: the payload object holds command_id directly. Unlike the inline server kinds,
  // these are not marked map_only.
  return struct_variant<T>("AgentMessage::CommandCancelled", req("command_id", &T::command_id));
}
constexpr auto describe(Type<AgentMessage::TunnelReady>) {
  using T = AgentMessage::TunnelReady;
  return struct_variant<T>("AgentMessage::TunnelReady", req("session_id", &T::session_id));
}
constexpr auto describe(Type<AgentMessage::TunnelData>) {
  using T = AgentMessage::TunnelData;
  // data is a TunnelDataPayload, so the payload holds another object with its own type and payload
  // keys.
  return struct_variant<T>("AgentMessage::TunnelData", req("channel_id", &T::channel_id), req("data", &T::data));
}
constexpr auto describe(Type<AgentMessage::TunnelError>) {
  using T = AgentMessage::TunnelError;
  return struct_variant<T>("AgentMessage::TunnelError", req("channel_id", &T::channel_id), req("error", &T::error));
}
constexpr auto describe(Type<AgentMessage::RequestChecks>) {
  using T = AgentMessage::RequestChecks;
  return struct_variant<T>("AgentMessage::RequestChecks", req("agent_id", &T::agent_id));
}

constexpr auto describe(Type<AgentMessage>) {
  using E = AgentMessage;
  // Each kind's tag here is what AgentMessage::tag returns; heartbeat, an adj_unit, is the only
  // kind written without a payload.
  return adjacently_tagged<E>(
      "AgentMessage", "type", "payload",  //
      adj_record_out<E, E::Auth>("auth", "Auth"), adj_record_out<E, E::Metrics>("metrics", "Metrics"),
      adj_record_out<E, E::NetworkState>("network_state", "NetworkState"),
      adj_record_out<E, E::CommandResult>("command_result", "CommandResult"),
      adj_record_out<E, E::WatchdogEvent>("watchdog_event", "WatchdogEvent"),
      adj_record_out<E, E::UpdateResult>("update_result", "UpdateResult"),
      adj_unit<E, E::Heartbeat>("heartbeat", "Heartbeat"),
      adj_record_out<E, E::LogUpload>("log_upload", "LogUpload"),
      adj_inline_out<E, E::CommandCancelled>("command_cancelled", "CommandCancelled"),
      adj_inline_out<E, E::TunnelReady>("tunnel_ready", "TunnelReady"),
      adj_inline_out<E, E::TunnelData>("tunnel_data", "TunnelData"),
      adj_inline_out<E, E::TunnelError>("tunnel_error", "TunnelError"),
      adj_record_out<E, E::ScriptResult>("script_result", "ScriptResult"),
      adj_inline_out<E, E::RequestChecks>("request_checks", "RequestChecks"),
      adj_record_out<E, E::InventoryReport>("inventory_report", "InventoryReport"),
      adj_record_out<E, E::UserInventoryReport>("user_inventory_report", "UserInventoryReport"),
      adj_record_out<E, E::UserActionResult>("user_action_result", "UserActionResult"),
      adj_record_out<E, E::CheckResult>("check_result", "CheckResult"),
      adj_record_out<E, E::DiscoveryResult>("discovery_result", "DiscoveryResult"),
      adj_record_out<E, E::DiscoveryComplete>("discovery_complete", "DiscoveryComplete"),
      adj_record_out<E, E::RegistryResult>("registry_result", "RegistryResult"));
}

// ===================================================== CommandType
// Externally tagged: "shell" or {"shell": null}; {"script": {...}} or
// {"script": [...]}. "powershell" is a second name for PowerShell.

namespace command_type {

// The order matters, because kVariantOf is indexed the same way: both "power_shell" and
// "powershell" select PowerShell.
inline constexpr std::array<std::string_view, 6> kNames = {"shell",  "power_shell", "powershell",
                                                            "python", "script",      "claude_task"};

// The variant each name selects (its index in CommandType::value).
inline constexpr std::array<std::size_t, 6> kVariantOf = {0, 1, 1, 2, 3, 4};

// Shell, PowerShell and Python (variants 0 to 2) are the unit kinds; Script (3) and ClaudeTask (4)
// carry fields.
inline bool is_unit(std::size_t name) { return kVariantOf[name] < 3; }

// Called only for unit names, so the default case covers exactly variant 2, Python.
inline void make_unit(std::size_t name, CommandType& out) {
  switch (kVariantOf[name]) {
    case 0: out.value.emplace<CommandType::Shell>(); break;
    case 1: out.value.emplace<CommandType::PowerShell>(); break;
    default: out.value.emplace<CommandType::Python>(); break;
  }
}

}  // namespace command_type

template <>
struct Codec<CommandType> {
  static bool read(JsonReader& r, CommandType& out) {
    using namespace command_type;
    // The index of the matched name in kNames, set by read_enum_text before it calls the lambda.
    std::size_t idx = 0;
    bool in_object = false;
    return detail::read_enum_text(r, kNames, idx, in_object, [&](JsonReader& rr, bool body) {
      if (is_unit(idx)) {
        make_unit(idx, out);
        // body is true for the object form: bare "shell" needs nothing more, while in {"shell":
        // null} read_unit_text reads the null.
        return body ? detail::read_unit_text(rr) : true;
      }
      // A bare "script" or "claude_task" string fails, because these kinds need a body.
      if (!body) return rr.fail_here(invalid_type(Unexpected::unit_variant(), "struct variant"));
      // Variant 3 is Script; ClaudeTask, the only other kind with fields, is handled on the next
      // line.
      if (kVariantOf[idx] == 3) return Codec<CommandType::Script>::read(rr, out.value.emplace<CommandType::Script>());
      return Codec<CommandType::ClaudeTask>::read(rr, out.value.emplace<CommandType::ClaudeTask>());
    });
  }
  static bool read(const Value& v, Held& h, CommandType& out) {
    using namespace command_type;
    std::size_t idx = 0;
    // Held values take the same path; body is null for the bare string form.
    return detail::read_enum_held(v, h, kNames, idx, [&](const Value* body) {
      if (is_unit(idx)) {
        make_unit(idx, out);
        return body ? detail::read_unit_held(*body, h) : true;
      }
      if (!body) return h.fail(v, invalid_type(Unexpected::unit_variant(), "struct variant"));
      // The held path checks the body's shape itself, so {"script": 5} fails at the body, naming
      // the type that was found.
      if (!body->is_object() && !body->is_array())
        return h.fail(*body, invalid_type(unexpected_of(*body), "struct variant"));
      if (kVariantOf[idx] == 3) return Codec<CommandType::Script>::read(*body, h, out.value.emplace<CommandType::Script>());
      return Codec<CommandType::ClaudeTask>::read(*body, h, out.value.emplace<CommandType::ClaudeTask>());
    });
  }
  static void debug(std::string& out, const CommandType& v) {
    // Names for the unit kinds, indexed by variant index; this needs Shell, PowerShell and Python
    // to stay the first three alternatives.
    static constexpr std::string_view kDebug[] = {"Shell", "PowerShell", "Python"};
    std::visit(
        [&](const auto& alt) {
          using V = std::remove_cvref_t<decltype(alt)>;
          // Script and ClaudeTask have describe entries and print through their own debug; the
          // unit kinds do not and take a name from kDebug.
          if constexpr (Described<V>) {
            Codec<V>::debug(out, alt);
          } else {
            out += kDebug[v.value.index()];
          }
        },
        v.value);
  }
};

}  // namespace kestrum::protocol
