// Every agent message written to its exact text: key order, omitted and null
// fields, float widths, timestamps and the nested tunnel data.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "protocol/agent_message.h"
#include "protocol/server_message.h"

namespace kestrum::protocol {
namespace {

// The parsed value is dereferenced without a check, so only well-formed UUID text may be passed.
Uuid id(std::string_view text) { return *Uuid::parse(text); }

const Uuid kA = id("6f1e3d9a-2b4c-4d5e-8f90-1a2b3c4d5e6f");
// kA's text form. The expected strings write it as $A, and with_id fills it in.
const std::string kAText = "6f1e3d9a-2b4c-4d5e-8f90-1a2b3c4d5e6f";
// kNoon has zero nanoseconds, so it is written with no fractional part.
const Timestamp kNoon(1'700'049'600, 0);  // 2023-11-15T12:00:00Z

// Serializes the message and records a test failure if that fails. It then returns an empty
// string, so the comparison that follows fails too instead of dereferencing an error.
std::string text(const AgentMessage& m) {
  auto r = serialize_agent_message(m);
  EXPECT_TRUE(r.ok());
  return r ? *r : std::string();
}

// Replaces every $A with kAText. Each search starts again from the front, which ends because
// kAText contains no $A.
std::string with_id(std::string s) {
  for (auto at = s.find("$A"); at != std::string::npos; at = s.find("$A")) s.replace(at, 2, kAText);
  return s;
}

// Fills every required metrics field with values whose written forms are known. 250 000 000 ns
// becomes a .250 fraction. The float 33.3f is written as 33.3, the shortest text that reads back
// as that float, not its longer double expansion. The optional fields are left unset.
MetricsPayload sample_metrics() {
  MetricsPayload m;
  m.timestamp = Timestamp(kNoon.seconds, 250'000'000);
  m.cpu_percent = 12.5f;
  m.memory_percent = 33.3f;
  m.memory_used_bytes = 5'368'709'120;
  m.memory_total_bytes = 17'179'869'184;
  m.disk_percent = 0.1f;
  m.disk_used_bytes = 1;
  m.disk_total_bytes = 2;
  m.network_rx_bytes = 300;
  m.network_tx_bytes = 400;
  m.os_type = "Windows";
  m.os_version = "10.0.19045";
  m.hostname = "pc-1";
  m.uptime_seconds = 3600;
  m.boot_time = 1'700'046'000;
  return m;
}

TEST(ProtocolAgentMessages, EveryMessageHasItsExactText) {
  // The two trailing nullopts are the optional previous_version and pending_update_id. The
  // expected auth text leaves them out entirely instead of writing null.
  AuthPayload auth{"key", "win-abc", "pc-1", "windows", "10.0.19045", "0.6.27", "x86_64", std::nullopt, std::nullopt};
  NetworkStatePayload net{kNoon, {NetworkInterfaceInfo{"Ethernet", std::nullopt, {"10.0.0.5"}, {}, {"10.0.0.0/24"}}}, "h1"};
  CommandResultPayload cr{kA, -1, "out", "err \"x\"", 1500};
  WatchdogEventPayload we{"Spooler", WatchdogEventKind::MaxRestartsReached, std::nullopt};
  UpdateResultPayload ur{kA, UpdateStatus::RolledBack, "0.6.27", "0.6.28", "checksum mismatch"};
  LogUploadPayload lu{kNoon, Timestamp(kNoon.seconds + 60, 120'000'000),
                      {LogLine{Timestamp(kNoon.seconds, 123'456'789), "INFO", "hello", "2023 INFO hello"}}};
  ScriptResultPayload sr{kA, 0, "", "", 20};
  InventoryReportPayload inv;
  inv.cpu_cores = 8;
  inv.disks = {DiskInfo{"C:", "System", 476.837158203125, "NTFS"}};
  inv.network_interfaces = {InventoryNetworkInterface{"eth0", "", "00:11:22:33:44:55", std::nullopt}};
  inv.installed_software = {InstalledSoftware{"7-Zip", "23.01", "Igor Pavlov"}};
  inv.services = {ServiceInfo{"Spooler", "Print Spooler", "Running", "Auto"}};
  inv.agent_version = "0.6.27";
  UserInventory ui;
  ui.users = {UserAccount{"bob", std::nullopt, "local", true, false, false, "2023-11-15", true, std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt}};
  ui.domain_join_type = "workgroup";
  ui.groups = {UserGroup{"Administrators", std::nullopt, "local", {"bob"}}};
  UserActionResultPayload uar{kA, true, std::nullopt};
  CheckResultPayload chk{kA, "warning", 85.5, "CPU at 85.5%", std::nullopt, std::nullopt, std::nullopt};
  DiscoveryResultPayload dr{kA, DiscoveredDevice{"10.0.0.7", std::nullopt, "printer.lan", {80, 9100}, "printer"}};
  DiscoveryCompletePayload dc{kA, 3, 4200};
  RegistryResultPayload rr{kA, true, std::vector<RegistryKeyEntry>{{"Kestrum", "HKLM\\SOFTWARE\\Kestrum"}},
                           std::vector<RegistryValueEntry>{}, std::nullopt, std::nullopt};
  AgentMessage::TunnelData td{"c-1", TunnelDataPayload{TunnelDataPayload::Terminal{"dir"}}};

  // Each case pairs a message with its whole expected text. Payloads differ in how they treat
  // unset optionals. Auth leaves them out, while metrics' logged_in_user, inventory's manufacturer
  // and the registry result's value are written as null. Each payload's choice is pinned here,
  // along with key order.
  struct Case {
    AgentMessage message;
    std::string expected;
  } cases[] = {
      {AgentMessage::Auth{auth},
       R"({"type":"auth","payload":{"api_key":"key","device_id":"win-abc","hostname":"pc-1","os_type":"windows","os_version":"10.0.19045","agent_version":"0.6.27","architecture":"x86_64"}})"},
      {AgentMessage::Metrics{sample_metrics()},
       R"({"type":"metrics","payload":{"timestamp":"2023-11-15T12:00:00.250Z","cpu_percent":12.5,"memory_percent":33.3,"memory_used_bytes":5368709120,"memory_total_bytes":17179869184,"disk_percent":0.1,"disk_used_bytes":1,"disk_total_bytes":2,"network_rx_bytes":300,"network_tx_bytes":400,"os_type":"Windows","os_version":"10.0.19045","hostname":"pc-1","uptime_seconds":3600,"boot_time":1700046000,"logged_in_user":null,"user_idle_seconds":null,"public_ip":null}})"},
      {AgentMessage::NetworkState{net},
       R"({"type":"network_state","payload":{"timestamp":"2023-11-15T12:00:00Z","interfaces":[{"name":"Ethernet","mac_address":null,"ipv4_addresses":["10.0.0.5"],"ipv6_addresses":[],"ipv4_subnets":["10.0.0.0/24"]}],"state_hash":"h1"}})"},
      {AgentMessage::CommandResult{cr},
       R"({"type":"command_result","payload":{"command_id":"$A","exit_code":-1,"stdout":"out","stderr":"err \"x\"","duration_ms":1500}})"},
      {AgentMessage::WatchdogEvent{we},
       R"({"type":"watchdog_event","payload":{"name":"Spooler","event":"max_restarts_reached","details":null}})"},
      {AgentMessage::UpdateResult{ur},
       R"({"type":"update_result","payload":{"update_id":"$A","status":"rolled_back","old_version":"0.6.27","new_version":"0.6.28","error":"checksum mismatch"}})"},
      {AgentMessage::Heartbeat{}, R"({"type":"heartbeat"})"},
      {AgentMessage::LogUpload{lu},
       R"({"type":"log_upload","payload":{"from_timestamp":"2023-11-15T12:00:00Z","to_timestamp":"2023-11-15T12:01:00.120Z","lines":[{"log_ts":"2023-11-15T12:00:00.123456789Z","level":"INFO","message":"hello","raw_line":"2023 INFO hello"}]}})"},
      {AgentMessage::CommandCancelled{kA}, R"({"type":"command_cancelled","payload":{"command_id":"$A"}})"},
      {AgentMessage::TunnelReady{"s-1"}, R"({"type":"tunnel_ready","payload":{"session_id":"s-1"}})"},
      {td, R"({"type":"tunnel_data","payload":{"channel_id":"c-1","data":{"type":"terminal","payload":{"command":"dir"}}}})"},
      {AgentMessage::TunnelError{"c-1", "No active tunnel session"},
       R"({"type":"tunnel_error","payload":{"channel_id":"c-1","error":"No active tunnel session"}})"},
      {AgentMessage::ScriptResult{sr},
       R"({"type":"script_result","payload":{"run_id":"$A","exit_code":0,"stdout":"","stderr":"","execution_time_ms":20}})"},
      {AgentMessage::RequestChecks{kA}, R"({"type":"request_checks","payload":{"agent_id":"$A"}})"},
      {AgentMessage::InventoryReport{inv},
       R"({"type":"inventory_report","payload":{"manufacturer":null,"model":null,"serial_number":null,"bios_version":null,"cpu_model":null,"cpu_cores":8,"cpu_threads":null,"cpu_speed_mhz":null,"total_memory_mb":null,"disks":[{"name":"C:","mount":"System","total_gb":476.837158203125,"fs_type":"NTFS"}],"network_interfaces":[{"name":"eth0","ip":"","mac":"00:11:22:33:44:55","speed_mbps":null}],"installed_software":[{"name":"7-Zip","version":"23.01","publisher":"Igor Pavlov"}],"services":[{"name":"Spooler","display_name":"Print Spooler","status":"Running","start_type":"Auto"}],"os_name":null,"os_version":null,"os_build":null,"agent_version":"0.6.27","is_virtual_machine":false,"hypervisor_type":null,"vm_uuid":null,"is_hypervisor":false,"hosted_vm_uuids":[],"is_container":false,"is_unraid":false}})"},
      {AgentMessage::UserInventoryReport{ui},
       R"({"type":"user_inventory_report","payload":{"users":[{"username":"bob","display_name":null,"account_type":"local","enabled":true,"password_never_expires":false,"password_expired":false,"last_logon":"2023-11-15","is_admin":true,"email":null,"upn":null,"department":null,"title":null}],"domain_join_type":"workgroup","domain_name":null,"m365_tenant_id":null,"is_dc":false,"groups":[{"name":"Administrators","description":null,"group_type":"local","members":["bob"]}]}})"},
      {AgentMessage::UserActionResult{uar},
       R"({"type":"user_action_result","payload":{"action_id":"$A","success":true,"message":null}})"},
      {AgentMessage::CheckResult{chk},
       R"({"type":"check_result","payload":{"check_id":"$A","status":"warning","value":85.5,"more_info":"CPU at 85.5%","stdout":null,"stderr":null,"exit_code":null}})"},
      {AgentMessage::DiscoveryResult{dr},
       R"({"type":"discovery_result","payload":{"scan_id":"$A","device":{"ip":"10.0.0.7","mac":null,"hostname":"printer.lan","open_ports":[80,9100],"os_hint":"printer"}}})"},
      {AgentMessage::DiscoveryComplete{dc},
       R"({"type":"discovery_complete","payload":{"scan_id":"$A","total_found":3,"duration_ms":4200}})"},
      {AgentMessage::RegistryResult{rr},
       R"({"type":"registry_result","payload":{"operation_id":"$A","success":true,"keys":[{"name":"Kestrum","path":"HKLM\\SOFTWARE\\Kestrum"}],"values":[],"value":null,"error":null}})"},
  };
  // Pins the table at 21 cases, so adding or dropping a case means changing this count as well.
  ASSERT_EQ(std::size(cases), 21u);
  for (const auto& c : cases) {
    const std::string got = text(c.message);
    // The message tag is printed on failure to show which case broke.
    EXPECT_EQ(got, with_id(c.expected)) << c.message.tag();
    // Every message is written as a single line, with no newline anywhere in it.
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
}

TEST(ProtocolAgentMessages, OmittedFieldsAndFloatWidths) {
  // Only pending_update_id is set, so only it appears after architecture; previous_version is
  // still left out.
  AuthPayload auth{"k", "d", "h", "windows", "10", "0.6.27", "x86_64", std::nullopt, kA};
  EXPECT_EQ(text(AgentMessage::Auth{auth}),
            with_id(R"({"type":"auth","payload":{"api_key":"k","device_id":"d","hostname":"h","os_type":"windows","os_version":"10","agent_version":"0.6.27","architecture":"x86_64","pending_update_id":"$A"}})"));
  // Once set, previous_version goes between architecture and pending_update_id, which fixes the
  // key order of the trailing optionals.
  auth.previous_version = "0.6.26";
  EXPECT_NE(text(AgentMessage::Auth{auth}).find(R"("architecture":"x86_64","previous_version":"0.6.26","pending_update_id":)"),
            std::string::npos);

  MetricsPayload m = sample_metrics();
  // NaN has no JSON number form, so cpu_percent is written as null while the key stays in place.
  m.cpu_percent = std::numeric_limits<float>::quiet_NaN();
  m.logged_in_user = "bob";
  m.user_idle_seconds = 12;
  m.public_ip = "203.0.113.9";
  m.cpu_temp_celsius = 47.1f;
  m.temperatures = std::vector<TemperatureReading>{{"CPU Package", 47.1f, "Temperature", "C", std::nullopt},
                                                   {"GPU Core", 60.0f, "Temperature", "C", 95.0f}};
  m.top_processes_cpu = std::vector<ProcessInfo>{};
  m.top_processes_memory = std::vector<ProcessInfo>{{4, "System", 0.5f, 1'048'576, std::nullopt},
                                                    {88, "chrome.exe", 1e-7f, 2, "bob"}};
  const std::string t = text(AgentMessage::Metrics{m});
  EXPECT_NE(t.find(R"("cpu_percent":null,"memory_percent":33.3,)"), std::string::npos) << t;
  // The three fields that the sample wrote as null now carry values. cpu_temp_celsius and
  // temperatures follow them only because they are set.
  EXPECT_NE(t.find(R"("logged_in_user":"bob","user_idle_seconds":12,"public_ip":"203.0.113.9","cpu_temp_celsius":47.1,"temperatures":[)"),
            std::string::npos)
      << t;
  // gpu_temp_celsius was never set and is left out, unlike the three fields above, which are
  // written as null when unset.
  EXPECT_EQ(t.find("gpu_temp_celsius"), std::string::npos);
  // The first reading's unset critical_value is left out entirely.
  EXPECT_NE(t.find(R"({"label":"CPU Package","value":47.1,"sensor_type":"Temperature","unit":"C"})"), std::string::npos);
  // A whole-valued float keeps a .0, so 95.0f is written as 95.0 rather than 95.
  EXPECT_NE(t.find(R"("critical_value":95.0})"), std::string::npos);
  // An empty set vector is written as []. The sample's unset process lists were left out
  // altogether. The System process has no user, so that key is left out as well.
  EXPECT_NE(t.find(R"("top_processes_cpu":[],"top_processes_memory":[{"pid":4,"name":"System","cpu_percent":0.5,"memory_bytes":1048576},)"),
            std::string::npos)
      << t;
  // 1e-7f falls below the float writer's plain range, so it is written with an exponent. The set
  // user comes last in the process record.
  EXPECT_NE(t.find(R"("cpu_percent":1e-7,"memory_bytes":2,"user":"bob"}]}})"), std::string::npos) << t;

  // Infinity is also written as null. exit_code -1 is written as a signed integer.
  CheckResultPayload chk{kA, "failing", std::numeric_limits<double>::infinity(), "", "o", "e", -1};
  EXPECT_EQ(text(AgentMessage::CheckResult{chk}),
            with_id(R"({"type":"check_result","payload":{"check_id":"$A","status":"failing","value":null,"more_info":"","stdout":"o","stderr":"e","exit_code":-1}})"));

  // In the registry result, unset keys and values are written as null rather than left out, and an
  // empty name stays "".
  RegistryResultPayload none{kA, false, std::nullopt, std::nullopt, RegistryValueEntry{"", "REG_SZ", "x"}, "denied"};
  EXPECT_EQ(text(AgentMessage::RegistryResult{none}),
            with_id(R"({"type":"registry_result","payload":{"operation_id":"$A","success":false,"keys":null,"values":null,"value":{"name":"","value_type":"REG_SZ","data_text":"x"},"error":"denied"}})"));

  // 1e16 is the first power of ten the double writer puts in exponent form, so total_gb is written
  // as 1e+16.
  DiskInfo big{"D:", "", 1e16, ""};
  InventoryReportPayload inv;
  inv.disks = {big};
  EXPECT_NE(text(AgentMessage::InventoryReport{inv}).find(R"("total_gb":1e+16)"), std::string::npos);
}

TEST(ProtocolAgentMessages, WordListsAndTerminalOutput) {
  const std::pair<UpdateStatus, const char*> statuses[] = {
      {UpdateStatus::Starting, "starting"},     {UpdateStatus::Downloading, "downloading"},
      {UpdateStatus::Verifying, "verifying"},   {UpdateStatus::Installing, "installing"},
      {UpdateStatus::Restarting, "restarting"}, {UpdateStatus::Completed, "completed"},
      {UpdateStatus::Failed, "failed"},         {UpdateStatus::RolledBack, "rolled_back"}};
  // Each UpdateStatus is written as its snake_case word.
  for (auto [s, word] : statuses) EXPECT_EQ(update_status_name(s), word);

  const std::pair<WatchdogEventKind, const char*> kinds[] = {
      {WatchdogEventKind::Stopped, "stopped"},
      {WatchdogEventKind::Restarted, "restarted"},
      {WatchdogEventKind::RestartFailed, "restart_failed"},
      {WatchdogEventKind::MaxRestartsReached, "max_restarts_reached"},
      {WatchdogEventKind::Recovered, "recovered"}};
  // Each watchdog kind's word appears as event, directly followed by the set details.
  for (auto [k, word] : kinds) {
    const std::string t = text(AgentMessage::WatchdogEvent{WatchdogEventPayload{"n", k, "d"}});
    EXPECT_NE(t.find(std::string(R"("event":")") + word + R"(","details":"d")"), std::string::npos) << t;
  }

  AgentMessage::TunnelData out{"c", TunnelDataPayload{TunnelDataPayload::TerminalOutput{
                                       "", "Terminal execution not yet implemented (Phase 2)", -1}}};
  EXPECT_EQ(text(out),
            R"J({"type":"tunnel_data","payload":{"channel_id":"c","data":{"type":"terminal_output","payload":{"stdout":"","stderr":"Terminal execution not yet implemented (Phase 2)","exit_code":-1}}}})J");
  // With exit_code reset, the key is still written, as null, at the end of the nested payload.
  std::get<TunnelDataPayload::TerminalOutput>(out.data.value).exit_code.reset();
  const std::string written = text(out);
  EXPECT_NE(written.find(R"("exit_code":null}}}})"), std::string::npos);

  // What the agent writes, the server's reader takes back as the same data.
  auto data_of = [](const std::string& agent_text) {
    const auto at = agent_text.find(R"("data":)");
    // Everything from the "data" key onward is kept behind a server-style tunnel_data header. The
    // agent text's closing braces close the new frame, because the nesting after "data" is the
    // same in both.
    const std::string frame = R"({"type":"tunnel_data","payload":{"channel_id":"c",)" + agent_text.substr(at);
    auto m = deserialize_server_message(frame);
    EXPECT_TRUE(m.ok()) << frame;
    // On a read failure, an empty payload is returned so that the equality check fails instead of
    // touching an error.
    return m ? std::get<ServerMessage::TunnelData>(m->value).data : TunnelDataPayload{};
  };
  // The nested data written by the agent reads back as equal data, including the exit_code that
  // was reset to null.
  EXPECT_EQ(data_of(written), out.data);
  // The command holds a quote, a backslash and a two-byte UTF-8 character, which checks that
  // escaping on write and unescaping on read agree.
  AgentMessage::TunnelData term{"c", TunnelDataPayload{TunnelDataPayload::Terminal{"echo \"\\\" \xc3\xa9"}}};
  EXPECT_EQ(data_of(text(term)), term.data);
}

// Binary data of the threshold's size or more is left out of the text and
// spliced back at its place: the joined text and its size are the message's
// own text, whatever the data and the threshold, and a whole text written
// after a split one holds all its data.
TEST(ProtocolAgentMessages, SplitTextJoinsBackToTheWholeText) {
  RegistryResultPayload r;
  r.operation_id = kA;
  r.success = true;
  // a, b and c are hex texts of 3, 5 and 0 bytes. d is plain text and is never spliced in these
  // cases.
  r.values = std::vector<RegistryValueEntry>{
      {"a", "REG_BINARY", DataText::hex_of(std::string("\x00\x1F\xA0", 3))},
      {"b", "REG_BINARY", DataText::hex_of(std::string(5, '\xFF'))},
      {"c", "REG_BINARY", DataText::hex_of("")},
      {"d", "REG_SZ", "x\"y"},
  };
  const AgentMessage m = AgentMessage::RegistryResult{r};
  // In the whole text, binary data is written as uppercase hex byte pairs separated by spaces, and
  // empty data as "".
  EXPECT_EQ(text(m), with_id(R"({"type":"registry_result","payload":{"operation_id":"$A","success":true,"keys":null,)"
                             R"("values":[{"name":"a","value_type":"REG_BINARY","data_text":"00 1F A0"},)"
                             R"({"name":"b","value_type":"REG_BINARY","data_text":"FF FF FF FF FF"},)"
                             R"({"name":"c","value_type":"REG_BINARY","data_text":""},)"
                             R"({"name":"d","value_type":"REG_SZ","data_text":"x\"y"}],"value":null,"error":null}})"));
  struct Case {
    std::size_t min_bytes;
    std::size_t splices;
  };
  // min_bytes is compared with each value's byte count. 1 splices a (3 bytes) and b (5) but not
  // the empty c. 0 splices all three. 4 splices only b. 6 splices none, so the split text is the
  // whole text.
  for (const Case c : {Case{1, 2}, Case{0, 3}, Case{4, 1}, Case{6, 0}}) {
    Result<SplitText> split = serialize_agent_message_split(m, c.min_bytes);
    ASSERT_TRUE(split.ok());
    EXPECT_EQ(split->splices.size(), c.splices) << c.min_bytes;
    EXPECT_EQ(split->joined(), text(m)) << c.min_bytes;
    // The reported size is checked against the whole text's length as well as the joined text
    // itself.
    EXPECT_EQ(split->size(), text(m).size()) << c.min_bytes;
  }
}

}  // namespace
}  // namespace kestrum::protocol
