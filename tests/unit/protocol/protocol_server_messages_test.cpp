// Every server message read from a typical frame, in both key orders and in
// the array form, and the reading rules of each payload with its error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "protocol/server_message.h"

namespace kestrum::protocol {
namespace {

// Fixed UUID texts that replace the $ID and $ID2 placeholders in payloads and expected texts. In
// debug text a UUID prints bare, without quotes, so the same substitution works on both sides.
constexpr const char* kId = "6f1e3d9a-2b4c-4d5e-8f90-1a2b3c4d5e6f";
constexpr const char* kId2 = "0b2c4d6e-8f01-4234-a567-89abcdef0123";

// $ID2 is replaced first because $ID is its prefix: in the other order "$ID2" would become kId
// followed by a literal "2". Each pass searches again from the start of the string, and the loop
// ends because neither replacement contains "$".
std::string with_ids(std::string s) {
  for (auto [from, to] : {std::pair{"$ID2", kId2}, std::pair{"$ID", kId}}) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from)) s.replace(at, std::strlen(from), to);
  }
  return s;
}

// Returns the debug text on success, or "error: " plus the message on failure. rfind cuts from the
// last " at line " onward. When that text is absent, npos makes substr keep the whole message.
std::string show(std::string_view frame) {
  auto m = deserialize_server_message(frame);
  if (m) return debug_text(*m);
  // Positions are covered by the envelope tests; here the texts count.
  const auto& msg = m.error().message();
  return "error: " + msg.substr(0, msg.rfind(" at line "));
}

// Builds the envelope with the tag key before the payload; the doubled braces are literal braces
// in fmt.
std::string type_first(std::string_view tag, std::string_view payload) {
  return fmt::format(R"({{"type":"{}","payload":{}}})", tag, payload);
}
// Builds the same envelope with the payload first, so the payload is met before the tag that says
// how to read it. Where results differ in the tests below, this order gives the same texts as the
// held-value reader, such as "map with a single key" and "N elements in sequence".
std::string payload_first(std::string_view tag, std::string_view payload) {
  return fmt::format(R"({{"payload":{},"type":"{}"}})", payload, tag);
}

// One row of kTypical. Both payload and shown may hold $ID placeholders, which are substituted
// before comparing.
struct Typical {
  const char* tag;
  const char* payload;
  const char* shown;
};

// One typical frame per message, in the order of the protocol's tag list.
const Typical kTypical[] = {
    {"auth_ack", R"({"success":true,"agent_id":"$ID","error":null,"update_confirmed":"$ID2"})",
     "AuthAck(AuthAckPayload { success: true, agent_id: Some($ID), error: None, update_confirmed: Some($ID2) })"},
    {"command",
     R"({"id":"$ID","command_type":"power_shell","command":"Get-Date","timeout_seconds":60,"elevated":true,"context":"user_session"})",
     "Command(CommandPayload { id: $ID, command_type: PowerShell, command: \"Get-Date\", timeout_seconds: Some(60), "
     "elevated: true, context: UserSession })"},
    {"config_update", R"({"metrics":{"interval_seconds":30,"collect_cpu":false},"tray":null})",
     "ConfigUpdate(Object {\"metrics\": Object {\"interval_seconds\": Number(30), \"collect_cpu\": Bool(false)}, "
     "\"tray\": Null})"},
    {"update",
     R"({"update_id":"$ID","target_version":"0.6.28","download_url":"https://u/a.exe","checksum_sha256":"ab12","force":true})",
     "Update(UpdatePayload { update_id: $ID, target_version: \"0.6.28\", download_url: \"https://u/a.exe\", "
     "checksum_sha256: \"ab12\", force: true })"},
    {"ack", R"({"message_id":"m-1"})", "Ack { message_id: Some(\"m-1\") }"},
    {"error", R"({"code":"AUTH","message":"bad \"key\""})", "Error { code: \"AUTH\", message: \"bad \\\"key\\\"\" }"},
    {"request_log_upload", "null", "RequestLogUpload"},
    {"cancel_command", R"({"command_id":"$ID"})", "CancelCommand { command_id: $ID }"},
    {"tunnel_open", R"({"session_id":"s-1","tech_id":"$ID"})", "TunnelOpen { session_id: \"s-1\", tech_id: $ID }"},
    {"tunnel_close", R"({"session_id":"s-1"})", "TunnelClose { session_id: \"s-1\" }"},
    {"tunnel_data", R"({"channel_id":"c-1","data":{"type":"terminal","payload":{"command":"dir"}}})",
     "TunnelData { channel_id: \"c-1\", data: Terminal { command: \"dir\" } }"},
    {"run_script",
     R"({"run_id":"$ID","shell":"powershell","body":"Write-Output $env:TOKEN","timeout_seconds":120,"args":["-x"],"env_vars":["TOKEN=s3cr3t","MODE=a=b","BROKEN"],"run_as_user":false})",
     "RunScript { run_id: $ID, shell: \"powershell\", body: \"Write-Output $env:TOKEN\", timeout_seconds: 120, "
     "args: [\"-x\"], env_vars: [\"TOKEN=<redacted>\", \"MODE=<redacted>\", <redacted>], run_as_user: false }"},
    {"request_inventory", "null", "RequestInventory"},
    {"request_user_inventory", "null", "RequestUserInventory"},
    {"user_action",
     R"({"action_id":"$ID","username":"bob","action":{"type":"reset_password","new_password":"hunter2"},"group_name":null})",
     "UserAction(UserActionPayload { action_id: $ID, username: \"bob\", action: ResetPassword { new_password: "
     "<redacted> }, group_name: None })"},
    {"run_checks", "null", "RunChecks"},
    {"checks_payload",
     R"({"checks":[{"check_id":"$ID","check_type":"ping","name":"gw","warning_threshold":80,"ping_hostname":"10.0.0.1","ping_count":4,"script_args":["a"],"script_success_return_codes":[0,-1],"service_restart_if_stopped":true}]})",
     "ChecksPayload { checks: [CheckPayload { check_id: $ID, check_type: \"ping\", name: \"gw\", warning_threshold: "
     "Some(80.0), error_threshold: None, disk_drive: None, ping_hostname: Some(\"10.0.0.1\"), ping_count: Some(4), "
     "port_hostname: None, port_number: None, port_timeout_seconds: None, script_body: None, script_shell: None, "
     "script_args: Some([\"a\"]), script_timeout_seconds: None, script_success_return_codes: Some([0, -1]), "
     "script_warning_return_codes: None, script_info_return_codes: None, service_name: None, "
     "service_restart_if_stopped: Some(true), service_pass_if_not_exist: None, run_interval_seconds: None }] }"},
    {"discovery_scan",
     R"({"scan_id":"$ID","config":{"ip_ranges":["10.0.0.0/24"],"exclusions":[],"ports":[22,443],"timeout_ms":500,"concurrency":64}})",
     "DiscoveryScan { scan_id: $ID, config: DiscoveryScanConfig { ip_ranges: [\"10.0.0.0/24\"], exclusions: [], "
     "ports: [22, 443], timeout_ms: 500, concurrency: 64 } }"},
    {"registry_operation",
     R"({"operation_id":"$ID","operation_type":"read_value","path":"HKLM\\SOFTWARE\\Kestrum","value_name":"Version"})",
     "RegistryOperation(RegistryOperationPayload { operation_id: $ID, operation_type: \"read_value\", path: "
     "\"HKLM\\\\SOFTWARE\\\\Kestrum\", value_name: Some(\"Version\") })"},
};

// Each typical payload must read to the same debug text in all three envelopes: tag first, payload
// first, and the two-element array [tag, payload].
TEST(ProtocolServerMessages, EveryMessageReadsTheSameInBothOrdersAndTheArrayForm) {
  // Ties the table to the message count, so a new message without a row fails here.
  ASSERT_EQ(std::size(kTypical), 19u);
  for (const auto& t : kTypical) {
    const std::string payload = with_ids(t.payload);
    const std::string expected = with_ids(t.shown);
    EXPECT_EQ(show(type_first(t.tag, payload)), expected) << t.tag;
    EXPECT_EQ(show(payload_first(t.tag, payload)), expected) << t.tag;
    // The array envelope puts the tag first and the payload second, with no keys.
    EXPECT_EQ(show(fmt::format(R"(["{}",{}])", t.tag, payload)), expected) << t.tag;
    // tag() must return the same wire tag the frame was read with.
    auto m = deserialize_server_message(type_first(t.tag, payload));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->tag(), t.tag);
  }
}

TEST(ProtocolServerMessages, TypicalFramesCarryTheirValues) {
  // kTypical[1] is the command row; the index follows the table order, so reordering the table
  // breaks it.
  auto m = deserialize_server_message(with_ids(type_first("command", kTypical[1].payload)));
  ASSERT_TRUE(m.ok());
  // std::get throws if a different message was read, which fails the test.
  const auto& c = std::get<ServerMessage::Command>(m->value).payload;
  EXPECT_EQ(c.id.to_string(), kId);
  // command_type holds a variant, and the alternative is the command kind.
  EXPECT_TRUE(std::holds_alternative<CommandType::PowerShell>(c.command_type.value));
  EXPECT_EQ(c.timeout_seconds, 60u);
  EXPECT_EQ(c.context, CommandContext::UserSession);

  // kTypical[11] is the run_script row.
  m = deserialize_server_message(with_ids(type_first("run_script", kTypical[11].payload)));
  ASSERT_TRUE(m.ok());
  // Only the diagnostic text hides secrets; the request keeps them.
  EXPECT_EQ(std::get<ServerMessage::RunScript>(m->value).env_vars[0], "TOKEN=s3cr3t");

  // A create_local_user action built inline, carrying a password_hash and is_admin.
  m = deserialize_server_message(R"({"type":"user_action","payload":{"action_id":")" + std::string(kId) +
                                 R"(","username":"u","action":{"type":"create_local_user","password_hash":"h4sh","is_admin":true}}})");
  ASSERT_TRUE(m.ok());
  const auto& a = std::get<ServerMessage::UserAction>(m->value).payload.action;
  // The typed value keeps the hash exactly as sent.
  EXPECT_EQ(std::get<UserActionType::CreateLocalUser>(a.value).password_hash, "h4sh");
  // The debug text of the whole message must not contain the hash anywhere, including nested
  // fields.
  EXPECT_EQ(debug_text(*m).find("h4sh"), std::string::npos);
  EXPECT_NE(debug_text(*m).find("password_hash: Some(<redacted>)"), std::string::npos);
}

// Row for check_both_orders: the tag, a payload template with placeholders, and the expected
// show() result.
struct Case {
  const char* tag;
  const char* payload;
  const char* expected;  // shown message or "error: ..."
};

// Reads every row in both object envelopes and expects the same result from each. The array
// envelope is not used here. Inputs where the two orders give different texts are checked
// separately after each call.
void check_both_orders(const Case* cases, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = cases[i];
    const std::string payload = with_ids(c.payload);
    const std::string expected = with_ids(c.expected);
    EXPECT_EQ(show(type_first(c.tag, payload)), expected) << c.tag << " " << payload;
    EXPECT_EQ(show(payload_first(c.tag, payload)), expected) << "(payload first) " << c.tag << " " << payload;
  }
}

TEST(ProtocolServerMessages, ControlPayloads) {
  // Extra keys are skipped. auth_ack's array form is accepted with three elements but not with
  // one. update's array form is accepted with four elements, and `force` is then false. ack, error
  // and cancel_command reject a sequence because they are struct variants. config_update keeps the
  // raw value, so any JSON is accepted, and a repeated key keeps its first position with its last
  // value. The unit messages read null and reject a map, a sequence, a string or a boolean.
  const Case cases[] = {
      {"auth_ack", R"({"success":true})",
       "AuthAck(AuthAckPayload { success: true, agent_id: None, error: None, update_confirmed: None })"},
      {"auth_ack", R"({"success":false,"error":null,"extra":{"a":[1]}})",
       "AuthAck(AuthAckPayload { success: false, agent_id: None, error: None, update_confirmed: None })"},
      {"auth_ack", R"({})", "error: missing field `success`"},
      {"auth_ack", R"({"success":"true"})", "error: invalid type: string \"true\", expected a boolean"},
      {"auth_ack", R"([true,null,null])",
       "AuthAck(AuthAckPayload { success: true, agent_id: None, error: None, update_confirmed: None })"},
      {"auth_ack", R"([true,"$ID","e","$ID2"])",
       "AuthAck(AuthAckPayload { success: true, agent_id: Some($ID), error: Some(\"e\"), update_confirmed: "
       "Some($ID2) })"},
      {"auth_ack", R"([true])", "error: invalid length 1, expected struct AuthAckPayload with 4 elements"},
      {"auth_ack", R"(null)", "error: invalid type: null, expected struct AuthAckPayload"},
      {"update", R"(["$ID","1","u","c"])",
       "Update(UpdatePayload { update_id: $ID, target_version: \"1\", download_url: \"u\", checksum_sha256: \"c\", "
       "force: false })"},
      {"update", R"(["$ID","1","u"])", "error: invalid length 3, expected struct UpdatePayload with 5 elements"},
      {"update", R"({"update_id":"$ID","target_version":"1","download_url":"u","checksum_sha256":"c","force":null})",
       "error: invalid type: null, expected a boolean"},
      {"update", R"({"update_id":"$ID","download_url":"u"})", "error: missing field `target_version`"},
      {"update", R"("x")", "error: invalid type: string \"x\", expected struct UpdatePayload"},
      {"ack", R"({})", "Ack { message_id: None }"},
      {"ack", R"({"message_id":5})", "error: invalid type: integer `5`, expected a string"},
      {"ack", R"([])", "error: invalid type: sequence, expected struct variant ServerMessage::Ack"},
      {"ack", R"({"message_id":"a","message_id":"a"})", "error: duplicate field `message_id`"},
      {"error", R"({"message":"m"})", "error: missing field `code`"},
      {"error", R"({"code":"c"})", "error: missing field `message`"},
      {"error", R"({})", "error: missing field `code`"},
      {"error", R"(["c","m"])", "error: invalid type: sequence, expected struct variant ServerMessage::Error"},
      {"cancel_command", R"({"command_id":"42"})",
       "error: UUID parsing failed: invalid length: expected length 32 for simple format, found 2"},
      {"cancel_command", R"({})", "error: missing field `command_id`"},
      {"cancel_command", R"(null)", "error: invalid type: null, expected struct variant ServerMessage::CancelCommand"},
      {"config_update", R"([])", "ConfigUpdate(Array [])"},
      {"config_update", R"({"a":1,"b":[true,"x",-2,1.5],"a":{}})",
       "ConfigUpdate(Object {\"a\": Object {}, \"b\": Array [Bool(true), String(\"x\"), Number(-2), Number(1.5)]})"},
      {"request_log_upload", R"({})",
       "error: invalid type: map, expected unit variant ServerMessage::RequestLogUpload"},
      {"request_inventory", R"([])", "error: invalid type: sequence, expected unit variant ServerMessage::RequestInventory"},
      {"request_user_inventory", R"("")",
       "error: invalid type: string \"\", expected unit variant ServerMessage::RequestUserInventory"},
      {"run_checks", R"(false)", "error: invalid type: boolean `false`, expected unit variant ServerMessage::RunChecks"},
  };
  // Every row here must read the same in both key orders.
  check_both_orders(cases, std::size(cases));
}

TEST(ProtocolServerMessages, CommandAndScriptRequests) {
  // Fields shared by the command rows. cmd appends extra keys, each starting with a comma, so each
  // row changes only the key it tests.
  const std::string base = R"("id":"$ID","command":"x","elevated":false)";
  auto cmd = [&](std::string extra) { return "{" + base + extra + "}"; };
  // command_type accepts both "powershell" and "power_shell", and also a one-key map whose value
  // is null.
  const std::string c1 = cmd(R"(,"command_type":"powershell")");
  const std::string c2 = cmd(R"(,"command_type":{"power_shell":null})");
  // A non-null value under a unit variant's key is rejected with "expected unit".
  const std::string c3 = cmd(R"(,"command_type":{"power_shell":1})");
  // `script` is a struct variant, so its bare name with no fields is rejected.
  const std::string c4 = cmd(R"(,"command_type":"script")");
  // Variant names are case-sensitive, and the error lists all six accepted names, including both
  // spellings of one kind.
  const std::string c5 = cmd(R"(,"command_type":"PowerShell")");
  // Unknown fields inside a struct variant, here `shebang`, are skipped; c7 shows that
  // `interpreter` is required.
  const std::string c6 = cmd(R"(,"command_type":{"script":{"interpreter":"bash","shebang":1}})");
  const std::string c7 = cmd(R"(,"command_type":{"script":{}})");
  const std::string c8 = cmd(R"(,"command_type":{"claude_task":{"task":"t","working_directory":null}})");
  // The array form of this struct variant fills task, working_directory and context_files by
  // position. c10 gives only the first and fails with a count of three.
  const std::string c9 = cmd(R"(,"command_type":{"claude_task":["t","d",["f"]]})");
  const std::string c10 = cmd(R"(,"command_type":{"claude_task":["t"]})");
  // A null context is checked only after the table, because the two key orders give different
  // errors for it.
  const std::string c11 = cmd(R"(,"command_type":"shell","context":null)");
  // An unknown context name is rejected, and the error lists both accepted names.
  const std::string c12 = cmd(R"(,"command_type":"shell","context":"session")");
  // context also accepts the map form; when absent it reads as System.
  const std::string c13 = cmd(R"(,"command_type":"python","context":{"user_session":null})");
  // Built without cmd, so `elevated` is absent; it has no default and is reported missing.
  const std::string c14 = R"({"id":"$ID","command_type":"shell","command":"x"})";
  // id appears twice, once from base and once here.
  const std::string c15 = cmd(R"(,"command_type":"shell","id":"$ID")");
  // timeout_seconds rejects a float even with a zero fraction, reads null as None, and rejects
  // negatives as out of the u64 range.
  const std::string c16 = cmd(R"(,"command_type":"shell","timeout_seconds":30.0)");
  const std::string c17 = cmd(R"(,"command_type":"shell","timeout_seconds":null)");
  const std::string c18 = cmd(R"(,"command_type":"shell","timeout_seconds":-5)");
  // The command payload's array form takes id, command_type, command, timeout_seconds and elevated
  // by position, and context then defaults to System. Four elements fail with a count of six.
  // run_script requires env_vars and a non-null timeout_seconds. Being a struct variant,
  // run_script rejects its array form.
  const Case cases[] = {
      {"command", c1.c_str(),
       "Command(CommandPayload { id: $ID, command_type: PowerShell, command: \"x\", timeout_seconds: None, elevated: "
       "false, context: System })"},
      {"command", c2.c_str(),
       "Command(CommandPayload { id: $ID, command_type: PowerShell, command: \"x\", timeout_seconds: None, elevated: "
       "false, context: System })"},
      {"command", c3.c_str(), "error: invalid type: integer `1`, expected unit"},
      {"command", c4.c_str(), "error: invalid type: unit variant, expected struct variant"},
      {"command", c5.c_str(),
       "error: unknown variant `PowerShell`, expected one of `shell`, `power_shell`, `powershell`, `python`, "
       "`script`, `claude_task`"},
      {"command", c6.c_str(),
       "Command(CommandPayload { id: $ID, command_type: Script { interpreter: \"bash\" }, command: \"x\", "
       "timeout_seconds: None, elevated: false, context: System })"},
      {"command", c7.c_str(), "error: missing field `interpreter`"},
      {"command", c8.c_str(),
       "Command(CommandPayload { id: $ID, command_type: ClaudeTask { task: \"t\", working_directory: None, "
       "context_files: None }, command: \"x\", timeout_seconds: None, elevated: false, context: System })"},
      {"command", c9.c_str(),
       "Command(CommandPayload { id: $ID, command_type: ClaudeTask { task: \"t\", working_directory: Some(\"d\"), "
       "context_files: Some([\"f\"]) }, command: \"x\", timeout_seconds: None, elevated: false, context: System })"},
      {"command", c10.c_str(), "error: invalid length 1, expected struct variant CommandType::ClaudeTask with 3 elements"},
      {"command", c12.c_str(), "error: unknown variant `session`, expected `system` or `user_session`"},
      {"command", c13.c_str(),
       "Command(CommandPayload { id: $ID, command_type: Python, command: \"x\", timeout_seconds: None, elevated: "
       "false, context: UserSession })"},
      {"command", c14.c_str(), "error: missing field `elevated`"},
      {"command", c15.c_str(), "error: duplicate field `id`"},
      {"command", c16.c_str(), "error: invalid type: floating point `30.0`, expected u64"},
      {"command", c17.c_str(),
       "Command(CommandPayload { id: $ID, command_type: Shell, command: \"x\", timeout_seconds: None, elevated: "
       "false, context: System })"},
      {"command", c18.c_str(), "error: invalid value: integer `-5`, expected u64"},
      {"command", R"(["$ID","shell","x",null,false])",
       "Command(CommandPayload { id: $ID, command_type: Shell, command: \"x\", timeout_seconds: None, elevated: "
       "false, context: System })"},
      {"command", R"(["$ID","shell","x",null])",
       "error: invalid length 4, expected struct CommandPayload with 6 elements"},
      {"command", R"(5)", "error: invalid type: integer `5`, expected struct CommandPayload"},
      {"run_script", R"({"run_id":"$ID","shell":"cmd","body":"b","timeout_seconds":1,"args":[],"run_as_user":true})",
       "error: missing field `env_vars`"},
      {"run_script",
       R"({"run_id":"$ID","shell":"cmd","body":"b","timeout_seconds":1,"args":[],"env_vars":null,"run_as_user":true})",
       "error: invalid type: null, expected a sequence"},
      {"run_script",
       R"({"run_id":"$ID","shell":"cmd","body":"b","timeout_seconds":null,"args":[],"env_vars":[],"run_as_user":true})",
       "error: invalid type: null, expected u64"},
      {"run_script", R"({})", "error: missing field `run_id`"},
      {"run_script", R"(["$ID","cmd","b",1,[],[],true])",
       "error: invalid type: sequence, expected struct variant ServerMessage::RunScript"},
  };
  check_both_orders(cases, std::size(cases));

  // Where the two paths differ: a held payload reads an empty object as
  // null, and reports malformed tags by their kind.
  const std::string a = with_ids(cmd(R"(,"command_type":{"power_shell":{}})"));
  // Tag first, the empty object is rejected as a map.
  EXPECT_EQ(show(type_first("command", a)), "error: invalid type: map, expected unit");
  // Payload first, the empty object reads as null, so the variant is accepted.
  EXPECT_NE(show(payload_first("command", a)).find("command_type: PowerShell"), std::string::npos);
  // A struct variant given a string instead of its fields.
  const std::string b = with_ids(cmd(R"(,"command_type":{"script":"bash"})"));
  // Tag first, the text names the variant, CommandType::Script.
  EXPECT_EQ(show(type_first("command", b)),
            "error: invalid type: string \"bash\", expected struct variant CommandType::Script");
  // Payload first, the text stops at "struct variant" without the name.
  EXPECT_EQ(show(payload_first("command", b)), "error: invalid type: string \"bash\", expected struct variant");
  // A map with two keys where a one-key variant map is expected.
  const std::string c = with_ids(cmd(R"(,"command_type":{"shell":null,"python":null})"));
  // Tag first reports only "expected value"; payload first names the single-key rule.
  EXPECT_EQ(show(type_first("command", c)), "error: expected value");
  EXPECT_EQ(show(payload_first("command", c)), "error: invalid value: map, expected map with a single key");
  // The null context from c11: tag first again gives "expected value", while payload first lists
  // the accepted forms.
  const std::string d = with_ids(c11);
  EXPECT_EQ(show(type_first("command", d)), "error: expected value");
  EXPECT_EQ(show(payload_first("command", d)), "error: invalid type: null, expected string or map");
  // Seven elements against the payload's six fields.
  const std::string e = with_ids(R"(["$ID","shell","x",null,false,"system",1])");
  // Tag first rejects the extra element as trailing characters; payload first gives the held
  // length check with both counts.
  EXPECT_EQ(show(type_first("command", e)), "error: trailing characters");
  EXPECT_EQ(show(payload_first("command", e)), "error: invalid length 7, expected 6 elements in sequence");
}

// The action is tagged by its `type` key, which may appear anywhere in the object. The rows cover
// unit-like and struct variants, the array form of the action, and the outer group_name.
TEST(ProtocolServerMessages, UserActionRequests) {
  // extra is appended after the action, inside the outer object, so it carries outer keys such as
  // group_name.
  auto payload = [](std::string action, std::string extra = "") {
    return R"({"action_id":"$ID","username":"bob","action":)" + action + extra + "}";
  };
  // Payload texts that the cases below refer to by index, so the two lists must stay in step.
  const std::string p[] = {
      payload(R"({"type":"add_to_group","group":"x"})"),
      payload(R"({"value":true,"type":"set_password_never_expires"})"),
      payload(R"({"type":"set_enabled","type":"set_enabled"})"),
      payload(R"({"value":true})"),
      payload(R"({})"),
      payload(R"({"type":"set_enabled"})"),
      payload(R"({"type":"set_enabled","value":"no"})"),
      payload(R"({"type":"set_enabled","value":null})"),
      payload(R"({"type":"set_enabled","value":true,"value":true})"),
      payload(R"({"type":"create_local_user","is_admin":false,"password_hash":null})"),
      payload(R"({"type":"create_local_user"})"),
      payload(R"({"type":"Set_Enabled"})"),
      payload(R"("set_enabled")"),
      payload(R"(["set_enabled",true])"),
      payload(R"(["add_to_group"])", R"(,"group_name":"admins")"),
      payload(R"(["add_to_group",1])"),
      payload(R"(["set_enabled"])"),
      payload(R"(["create_local_user",null])"),
      payload(R"(["create_local_user",true])"),
      payload(R"([])"),
      payload(R"({"type":"remove_from_group"})", R"(,"group_name":"")"),
  };
  // In array form an action is [tag, fields...]. ["set_enabled",true] reads, but
  // ["add_to_group",1] fails because that variant takes no fields, and a short list fails with the
  // expected count. A bare string is not a tagged form, and [] is reported as missing `type`.
  // Unit-like actions pair with the outer group_name, where an empty string stays Some("").
  const Case cases[] = {
      {"user_action", p[0].c_str(),
       "UserAction(UserActionPayload { action_id: $ID, username: \"bob\", action: AddToGroup, group_name: None })"},
      {"user_action", p[1].c_str(),
       "UserAction(UserActionPayload { action_id: $ID, username: \"bob\", action: SetPasswordNeverExpires { value: "
       "true }, group_name: None })"},
      {"user_action", p[2].c_str(), "error: duplicate field `type`"},
      {"user_action", p[3].c_str(), "error: missing field `type`"},
      {"user_action", p[4].c_str(), "error: missing field `type`"},
      {"user_action", p[5].c_str(), "error: missing field `value`"},
      {"user_action", p[6].c_str(), "error: invalid type: string \"no\", expected a boolean"},
      {"user_action", p[7].c_str(), "error: invalid type: null, expected a boolean"},
      {"user_action", p[8].c_str(), "error: duplicate field `value`"},
      {"user_action", p[9].c_str(),
       "UserAction(UserActionPayload { action_id: $ID, username: \"bob\", action: CreateLocalUser { password_hash: "
       "None, is_admin: false }, group_name: None })"},
      {"user_action", p[10].c_str(), "error: missing field `is_admin`"},
      {"user_action", p[11].c_str(),
       "error: unknown variant `Set_Enabled`, expected one of `set_password_never_expires`, `set_enabled`, "
       "`create_local_user`, `reset_password`, `add_to_group`, `remove_from_group`"},
      {"user_action", p[12].c_str(),
       "error: invalid type: string \"set_enabled\", expected internally tagged enum UserActionType"},
      {"user_action", p[13].c_str(),
       "UserAction(UserActionPayload { action_id: $ID, username: \"bob\", action: SetEnabled { value: true }, "
       "group_name: None })"},
      {"user_action", p[14].c_str(),
       "UserAction(UserActionPayload { action_id: $ID, username: \"bob\", action: AddToGroup, group_name: "
       "Some(\"admins\") })"},
      {"user_action", p[15].c_str(), "error: invalid length 1, expected 0 elements in sequence"},
      {"user_action", p[16].c_str(),
       "error: invalid length 0, expected struct variant UserActionType::SetEnabled with 1 element"},
      {"user_action", p[17].c_str(),
       "error: invalid length 1, expected struct variant UserActionType::CreateLocalUser with 2 elements"},
      {"user_action", p[18].c_str(), "error: invalid type: boolean `true`, expected a string"},
      {"user_action", p[19].c_str(), "error: missing field `type`"},
      {"user_action", p[20].c_str(),
       "UserAction(UserActionPayload { action_id: $ID, username: \"bob\", action: RemoveFromGroup, group_name: "
       "Some(\"\") })"},
      {"user_action", R"({"action_id":"$ID","username":"bob"})", "error: missing field `action`"},
      {"user_action", R"({"group_name":"g"})", "error: missing field `action_id`"},
      {"user_action", R"(["$ID","",{"type":"remove_from_group"}])",
       "UserAction(UserActionPayload { action_id: $ID, username: \"\", action: RemoveFromGroup, group_name: None })"},
      {"user_action", R"(["$ID","bob"])", "error: invalid length 2, expected struct UserActionPayload with 4 elements"},
      {"user_action", R"(null)", "error: invalid type: null, expected struct UserActionPayload"},
  };
  // Every row here must read the same in both key orders.
  check_both_orders(cases, std::size(cases));

  // Where the two paths differ: the array form's fifth element, and a tag
  // given as the variant's index.
  const std::string five = with_ids(R"(["$ID","bob",{"type":"add_to_group"},"g",1])");
  // Tag first reports trailing characters; payload first gives the held length check.
  EXPECT_EQ(show(type_first("user_action", five)), "error: trailing characters");
  EXPECT_EQ(show(payload_first("user_action", five)), "error: invalid length 5, expected 4 elements in sequence");
  // `type` given as a variant index instead of a name.
  const std::string index = with_ids(payload(R"({"type":1,"value":false})"));
  // Tag first demands a name. Payload first maps 1 to the second variant in declared order,
  // set_enabled, so `value` is read as that variant's field.
  EXPECT_EQ(show(type_first("user_action", index)), "error: invalid type: integer `1`, expected variant identifier");
  EXPECT_NE(show(payload_first("user_action", index)).find("action: SetEnabled { value: false }"), std::string::npos);
  // Six variants give indices 0 to 5, so 6 is out of range and the error states the bound.
  const std::string big = with_ids(payload(R"([6])"));
  EXPECT_EQ(show(payload_first("user_action", big)), "error: invalid value: integer `6`, expected variant index 0 <= i < 6");
}

// data is adjacently tagged: `type` names the variant and `payload` holds its fields, in either
// key order, or as the pair [tag, payload]. The tag may also be a one-key map with null. exit_code
// is i32, so 4294967295 fails, and an absent or null exit_code is None. A payload that is null or
// a list is rejected for the struct variant.
TEST(ProtocolServerMessages, TunnelMessages) {
  const Case cases[] = {
      {"tunnel_open", R"({"session_id":"","tech_id":"$ID"})", "TunnelOpen { session_id: \"\", tech_id: $ID }"},
      {"tunnel_open", R"({"session_id":"s","tech_id":"tech"})",
       "error: UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `t` at 1"},
      {"tunnel_open", R"({"tech_id":"$ID"})", "error: missing field `session_id`"},
      {"tunnel_close", R"({"session_id":"s","x":[[1,[2]]]})", "TunnelClose { session_id: \"s\" }"},
      {"tunnel_close", R"(["s"])", "error: invalid type: sequence, expected struct variant ServerMessage::TunnelClose"},
      {"tunnel_data", R"({"data":{"payload":{"command":"ls"},"type":"terminal"},"channel_id":"c"})",
       "TunnelData { channel_id: \"c\", data: Terminal { command: \"ls\" } }"},
      {"tunnel_data", R"({"channel_id":"c","data":{"type":"terminal"}})", "error: missing field `payload`"},
      {"tunnel_data", R"({"channel_id":"c","data":{"payload":{"command":"ls"}}})", "error: missing field `type`"},
      {"tunnel_data", R"({"channel_id":"c","data":{}})", "error: missing field `type`"},
      {"tunnel_data", R"({"channel_id":"c","data":{"type":"terminal","type":"terminal"}})",
       "error: duplicate field `type`"},
      {"tunnel_data", R"({"channel_id":"c","data":{"type":"shell","payload":{}}})",
       "error: unknown variant `shell`, expected `terminal` or `terminal_output`"},
      {"tunnel_data", R"({"channel_id":"c","data":{"type":"terminal","payload":["ls"]}})",
       "error: invalid type: sequence, expected struct variant TunnelDataPayload::Terminal"},
      {"tunnel_data", R"({"channel_id":"c","data":{"type":"terminal","payload":null}})",
       "error: invalid type: null, expected struct variant TunnelDataPayload::Terminal"},
      {"tunnel_data", R"({"channel_id":"c","data":["terminal",{"command":"ls"}]})",
       "TunnelData { channel_id: \"c\", data: Terminal { command: \"ls\" } }"},
      {"tunnel_data", R"({"channel_id":"c","data":["terminal"]})",
       "error: invalid length 1, expected adjacently tagged enum TunnelDataPayload"},
      {"tunnel_data", R"({"channel_id":"c","data":{"type":{"terminal":null},"payload":{"command":"ls"}}})",
       "TunnelData { channel_id: \"c\", data: Terminal { command: \"ls\" } }"},
      {"tunnel_data", R"({"channel_id":"c","data":{"type":{"terminal":3},"payload":{"command":"ls"}}})",
       "error: invalid type: integer `3`, expected unit"},
      {"tunnel_data", R"({"channel_id":"c","data":{"type":"terminal_output","payload":{"stdout":"o","stderr":"e"}}})",
       "TunnelData { channel_id: \"c\", data: TerminalOutput { stdout: \"o\", stderr: \"e\", exit_code: None } }"},
      {"tunnel_data",
       R"({"channel_id":"c","data":{"type":"terminal_output","payload":{"stdout":"o","stderr":"e","exit_code":null}}})",
       "TunnelData { channel_id: \"c\", data: TerminalOutput { stdout: \"o\", stderr: \"e\", exit_code: None } }"},
      {"tunnel_data", R"({"channel_id":"c","data":{"type":"terminal_output","payload":{"stdout":"o"}}})",
       "error: missing field `stderr`"},
      {"tunnel_data",
       R"({"channel_id":"c","data":{"type":"terminal_output","payload":{"stdout":"o","stderr":"e","exit_code":4294967295}}})",
       "error: invalid value: integer `4294967295`, expected i32"},
      {"tunnel_data", R"({"data":5})", "error: invalid type: integer `5`, expected adjacently tagged enum TunnelDataPayload"},
      {"tunnel_data", R"({})", "error: missing field `channel_id`"},
  };
  // Every row here must read the same in both key orders.
  check_both_orders(cases, std::size(cases));

  // Where the two paths differ: malformed tags and extra array elements.
  const std::string tag5 = R"({"channel_id":"c","data":{"type":5,"payload":{"command":"ls"}}})";
  // Tag first reports only "expected value"; payload first lists the accepted forms.
  EXPECT_EQ(show(type_first("tunnel_data", tag5)), "error: expected value");
  EXPECT_EQ(show(payload_first("tunnel_data", tag5)), "error: invalid type: integer `5`, expected string or map");
  // A tag map with two keys, where a one-key map is expected.
  const std::string two = R"({"channel_id":"c","data":{"type":{"terminal":null,"x":1},"payload":{"command":"ls"}}})";
  // Tag first reports only "expected value"; payload first names the single-key rule.
  EXPECT_EQ(show(type_first("tunnel_data", two)), "error: expected value");
  EXPECT_EQ(show(payload_first("tunnel_data", two)), "error: invalid value: map, expected map with a single key");
  // Index 1 selects terminal_output, the second of the two variants; only the payload-first path
  // accepts an index.
  const std::string index = R"({"channel_id":"c","data":[1,{"stdout":"","stderr":""}]})";
  EXPECT_EQ(show(type_first("tunnel_data", index)), "error: invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(show(payload_first("tunnel_data", index)),
            "TunnelData { channel_id: \"c\", data: TerminalOutput { stdout: \"\", stderr: \"\", exit_code: None } }");
  // A third element after tag and payload.
  const std::string three = R"({"channel_id":"c","data":["terminal",{"command":"ls"},0]})";
  // Tag first reports trailing characters; payload first gives the length check with both counts.
  EXPECT_EQ(show(type_first("tunnel_data", three)), "error: trailing characters");
  EXPECT_EQ(show(payload_first("tunnel_data", three)), "error: invalid length 3, expected 2 elements in sequence");
  // Two variants allow indices 0 and 1, so 2 is rejected with the bound.
  EXPECT_EQ(show(payload_first("tunnel_data", R"({"channel_id":"c","data":[2,{}]})")),
            "error: invalid value: integer `2`, expected variant index 0 <= i < 2");
}

TEST(ProtocolServerMessages, CheckRequests) {
  // A check with only its three required fields. `with` adds keys to such a check inside the
  // checks list.
  const std::string minimal = R"({"check_id":"$ID","check_type":"cpu","name":"n"})";
  auto with = [&](std::string extra) { return R"({"checks":[{"check_id":"$ID","check_type":"cpu","name":"n",)" + extra + "}]}"; };
  // Every optional key given as null reads the same as absent, so this row expects one_check.
  const std::string nulls =
      R"({"checks":[{"check_id":"$ID","check_type":"cpu","name":"n","warning_threshold":null,"error_threshold":null,"disk_drive":null,"ping_hostname":null,"ping_count":null,"port_hostname":null,"port_number":null,"port_timeout_seconds":null,"script_body":null,"script_shell":null,"script_args":null,"script_timeout_seconds":null,"script_success_return_codes":null,"script_warning_return_codes":null,"script_info_return_codes":null,"service_name":null,"service_restart_if_stopped":null,"service_pass_if_not_exist":null,"run_interval_seconds":null}]})";
  // All 22 fields by position: 90 goes to warning_threshold as 90.0, 95.5 to error_threshold, "C:"
  // to disk_drive, [] to script_success_return_codes at index 15, and -1 to run_interval_seconds
  // at index 21.
  const std::string array22 = R"({"checks":[["$ID","disk","d",90,95.5,"C:",null,null,null,null,null,null,null,null,null,[],null,null,null,null,null,-1]]})";
  // One element short of the 22 fields.
  const std::string array21 = R"({"checks":[["$ID","disk","d",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]]})";
  // One element beyond the 22 fields.
  const std::string array23 = R"({"checks":[["$ID","disk","d",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,1]]})";
  // A trailing comma after 22 elements.
  const std::string array22comma = R"({"checks":[["$ID","disk","d",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,]]})";
  // ping_count is i32, and 2147483648 is one above its maximum. List elements are checked one by
  // one, so a null return code fails. Key names are case-sensitive. A bad second check fails the
  // whole list. e[9] repeats one check and is not an error.
  const std::string e[] = {
      with(R"("ping_count":2147483648)"),
      with(R"("ping_count":4.0)"),
      with(R"("ping_count":"4")"),
      with(R"("warning_threshold":null,"warning_threshold":null)"),
      with(R"("script_success_return_codes":[0,null])"),
      with(R"("service_restart_if_stopped":"yes")"),
      R"({"checks":[{"Check_Id":"$ID","check_type":"cpu","name":"n"}]})",
      R"({"checks":[{"name":"n"}]})",
      R"({"checks":[)" + minimal + R"(,{"check_id":"$ID","name":"n"}]})",
      R"({"checks":[)" + minimal + "," + minimal + "]}",
  };
  // Debug text of the minimal check, with every optional field None and all 22 fields in declared
  // order.
  const std::string one_check =
      "ChecksPayload { checks: [CheckPayload { check_id: $ID, check_type: \"cpu\", name: \"n\", warning_threshold: "
      "None, error_threshold: None, disk_drive: None, ping_hostname: None, ping_count: None, port_hostname: None, "
      "port_number: None, port_timeout_seconds: None, script_body: None, script_shell: None, script_args: None, "
      "script_timeout_seconds: None, script_success_return_codes: None, script_warning_return_codes: None, "
      "script_info_return_codes: None, service_name: None, service_restart_if_stopped: None, "
      "service_pass_if_not_exist: None, run_interval_seconds: None }] }";
  const Case cases[] = {
      {"checks_payload", R"({"checks":[]})", "ChecksPayload { checks: [] }"},
      {"checks_payload", R"({"checks":null})", "error: invalid type: null, expected a sequence"},
      {"checks_payload", R"({})", "error: missing field `checks`"},
      {"checks_payload", R"([[]])", "error: invalid type: sequence, expected struct variant ServerMessage::ChecksPayload"},
      {"checks_payload", R"({"checks":[],"checks":[]})", "error: duplicate field `checks`"},
      {"checks_payload", R"({"checks":[5]})", "error: invalid type: integer `5`, expected struct CheckPayload"},
      {"checks_payload", nulls.c_str(), one_check.c_str()},
      {"checks_payload", e[0].c_str(), "error: invalid value: integer `2147483648`, expected i32"},
      {"checks_payload", e[1].c_str(), "error: invalid type: floating point `4.0`, expected i32"},
      {"checks_payload", e[2].c_str(), "error: invalid type: string \"4\", expected i32"},
      {"checks_payload", e[3].c_str(), "error: duplicate field `warning_threshold`"},
      {"checks_payload", e[4].c_str(), "error: invalid type: null, expected i32"},
      {"checks_payload", e[5].c_str(), "error: invalid type: string \"yes\", expected a boolean"},
      {"checks_payload", e[6].c_str(), "error: missing field `check_id`"},
      {"checks_payload", e[7].c_str(), "error: missing field `check_id`"},
      {"checks_payload", e[8].c_str(), "error: missing field `check_type`"},
      {"checks_payload", array21.c_str(), "error: invalid length 21, expected struct CheckPayload with 22 elements"},
  };
  // Every row here must read the same in both key orders.
  check_both_orders(cases, std::size(cases));

  // The positional values must reach the typed check, not only the debug text.
  auto m = deserialize_server_message(with_ids(type_first("checks_payload", array22)));
  ASSERT_TRUE(m.ok()) << m.error().message();
  const auto& check = std::get<ServerMessage::ChecksPayload>(m->value).checks.at(0);
  EXPECT_EQ(check.warning_threshold, 90.0);
  EXPECT_EQ(check.error_threshold, 95.5);
  EXPECT_EQ(check.disk_drive, "C:");
  EXPECT_EQ(check.script_success_return_codes, std::vector<std::int32_t>{});
  EXPECT_EQ(check.run_interval_seconds, -1);

  // Two identical checks are both kept; the list is not deduplicated.
  m = deserialize_server_message(with_ids(type_first("checks_payload", e[9])));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::get<ServerMessage::ChecksPayload>(m->value).checks.size(), 2u);

  // Tag first rejects an extra element and a trailing comma as parse errors, without a count.
  EXPECT_EQ(show(with_ids(type_first("checks_payload", array23))), "error: trailing characters");
  EXPECT_EQ(show(with_ids(type_first("checks_payload", array22comma))), "error: trailing comma");
  // Payload first reports the extra element through the held length check.
  EXPECT_EQ(show(with_ids(payload_first("checks_payload", array23))),
            "error: invalid length 23, expected 22 elements in sequence");
}

TEST(ProtocolServerMessages, DiscoveryAndRegistryRequests) {
  // Wraps a config into a discovery_scan payload with a fixed scan_id.
  auto scan = [](std::string config) { return R"({"scan_id":"$ID","config":)" + config + "}"; };
  // Field widths are checked per field: ports are u16, timeout_ms is u64 and concurrency is u32.
  // exclusions is required and may not be null. ip_ranges entries must be strings but are accepted
  // as given, such as a host name. The array form takes the five fields by position, and four
  // fail.
  const std::string s[] = {
      scan(R"({"ip_ranges":["host.lan"],"exclusions":[],"ports":[],"timeout_ms":0,"concurrency":0})"),
      scan(R"({"ip_ranges":[],"exclusions":[],"ports":[65536],"timeout_ms":0,"concurrency":0})"),
      scan(R"({"ip_ranges":[],"exclusions":[],"ports":[-1],"timeout_ms":0,"concurrency":0})"),
      scan(R"({"ip_ranges":[],"exclusions":[],"ports":[22.0],"timeout_ms":0,"concurrency":0})"),
      scan(R"({"ip_ranges":[],"exclusions":[],"ports":[],"timeout_ms":-1,"concurrency":0})"),
      scan(R"({"ip_ranges":[],"exclusions":[],"ports":[],"timeout_ms":1.5,"concurrency":0})"),
      scan(R"({"ip_ranges":[],"exclusions":[],"ports":[],"timeout_ms":0,"concurrency":4294967296})"),
      scan(R"({"ip_ranges":[],"ports":[],"timeout_ms":0,"concurrency":0})"),
      scan(R"({"ip_ranges":[],"exclusions":null,"ports":[],"timeout_ms":0,"concurrency":0})"),
      scan(R"({})"),
      scan(R"({"ip_ranges":[null],"exclusions":[],"ports":[],"timeout_ms":0,"concurrency":0})"),
      scan(R"([["10.0.0.1"],["10.0.0.2"],[80],100,8])"),
      scan(R"([[],[],[],1])"),
      scan(R"(null)"),
  };
  // operation_type is a plain string, not an enum. value_name is optional, and an empty string
  // stays Some(""). The array form takes four elements with a null value_name, while three fail.
  // Field names are case-sensitive, so `Path` leaves `path` missing. Duplicates are rejected even
  // for null optionals.
  const Case cases[] = {
      {"discovery_scan", s[0].c_str(),
       "DiscoveryScan { scan_id: $ID, config: DiscoveryScanConfig { ip_ranges: [\"host.lan\"], exclusions: [], "
       "ports: [], timeout_ms: 0, concurrency: 0 } }"},
      {"discovery_scan", s[1].c_str(), "error: invalid value: integer `65536`, expected u16"},
      {"discovery_scan", s[2].c_str(), "error: invalid value: integer `-1`, expected u16"},
      {"discovery_scan", s[3].c_str(), "error: invalid type: floating point `22.0`, expected u16"},
      {"discovery_scan", s[4].c_str(), "error: invalid value: integer `-1`, expected u64"},
      {"discovery_scan", s[5].c_str(), "error: invalid type: floating point `1.5`, expected u64"},
      {"discovery_scan", s[6].c_str(), "error: invalid value: integer `4294967296`, expected u32"},
      {"discovery_scan", s[7].c_str(), "error: missing field `exclusions`"},
      {"discovery_scan", s[8].c_str(), "error: invalid type: null, expected a sequence"},
      {"discovery_scan", s[9].c_str(), "error: missing field `ip_ranges`"},
      {"discovery_scan", s[10].c_str(), "error: invalid type: null, expected a string"},
      {"discovery_scan", s[11].c_str(),
       "DiscoveryScan { scan_id: $ID, config: DiscoveryScanConfig { ip_ranges: [\"10.0.0.1\"], exclusions: "
       "[\"10.0.0.2\"], ports: [80], timeout_ms: 100, concurrency: 8 } }"},
      {"discovery_scan", s[12].c_str(), "error: invalid length 4, expected struct DiscoveryScanConfig with 5 elements"},
      {"discovery_scan", s[13].c_str(), "error: invalid type: null, expected struct DiscoveryScanConfig"},
      {"discovery_scan", R"({})", "error: missing field `scan_id`"},
      {"discovery_scan", R"([])", "error: invalid type: sequence, expected struct variant ServerMessage::DiscoveryScan"},
      {"registry_operation", R"({"operation_id":"$ID","operation_type":"delete_key","path":"HKLM\\X"})",
       "RegistryOperation(RegistryOperationPayload { operation_id: $ID, operation_type: \"delete_key\", path: "
       "\"HKLM\\\\X\", value_name: None })"},
      {"registry_operation", R"({"operation_id":"$ID","operation_type":"read_value","path":"p","value_name":""})",
       "RegistryOperation(RegistryOperationPayload { operation_id: $ID, operation_type: \"read_value\", path: \"p\", "
       "value_name: Some(\"\") })"},
      {"registry_operation", R"(["$ID","read_value","p",null])",
       "RegistryOperation(RegistryOperationPayload { operation_id: $ID, operation_type: \"read_value\", path: \"p\", "
       "value_name: None })"},
      {"registry_operation", R"(["$ID","read_value","p"])",
       "error: invalid length 3, expected struct RegistryOperationPayload with 4 elements"},
      {"registry_operation", R"(null)", "error: invalid type: null, expected struct RegistryOperationPayload"},
      {"registry_operation", R"({"operation_id":"$ID","operation_type":"t","path":"p","path":"p"})",
       "error: duplicate field `path`"},
      {"registry_operation", R"({"operation_id":"$ID","operation_type":"t","path":"p","value_name":null,"value_name":null})",
       "error: duplicate field `value_name`"},
      {"registry_operation", R"({"operation_id":"$ID","operation_type":"t","Path":"p"})", "error: missing field `path`"},
  };
  // Every row here must read the same in both key orders.
  check_both_orders(cases, std::size(cases));
  // One element beyond the four fields.
  const std::string six = with_ids(R"(["$ID","t","p",null,1])");
  // Tag first reports trailing characters; payload first gives the held length check.
  EXPECT_EQ(show(type_first("registry_operation", six)), "error: trailing characters");
  EXPECT_EQ(show(payload_first("registry_operation", six)), "error: invalid length 5, expected 4 elements in sequence");
}

// debug_text on parts built directly rather than read. Strings are quoted, with quote, backslash
// and newline escaped. Fieldless variants print their name alone. An optional UUID prints None or
// Some with the bare UUID.
TEST(ProtocolServerMessages, DiagnosticTextOfParts) {
  CommandType t;
  // The three-field variant, with its last field left empty.
  t.value = CommandType::ClaudeTask{"fix \"it\"", "C:\\w", std::nullopt};
  EXPECT_EQ(debug_text(t), "ClaudeTask { task: \"fix \\\"it\\\"\", working_directory: Some(\"C:\\\\w\"), context_files: None }");
  t.value = CommandType::Shell{};
  EXPECT_EQ(debug_text(t), "Shell");
  EXPECT_EQ(debug_text(CommandContext::UserSession), "UserSession");
  UserActionType a;
  a.value = UserActionType::SetEnabled{false};
  EXPECT_EQ(debug_text(a), "SetEnabled { value: false }");
  a.value = UserActionType::AddToGroup{};
  EXPECT_EQ(debug_text(a), "AddToGroup");
  TunnelDataPayload d;
  // exit_code set directly to -1 prints as Some(-1).
  d.value = TunnelDataPayload::TerminalOutput{"a\nb", "", -1};
  EXPECT_EQ(debug_text(d), "TerminalOutput { stdout: \"a\\nb\", stderr: \"\", exit_code: Some(-1) }");
  EXPECT_EQ(debug_text(std::optional<Uuid>{}), "None");
  // kId is well formed, so the parse result holds a value to dereference.
  EXPECT_EQ(debug_text(std::optional<Uuid>{*Uuid::parse(kId)}), std::string("Some(") + kId + ")");
}

}  // namespace
}  // namespace kestrum::protocol
