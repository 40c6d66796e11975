// The watchdog pipe's messages: writers, readers and their error texts.
#include "session/watchdog_messages.h"

#include <gtest/gtest.h>

namespace kestrum::watchdog_pipe {
namespace {

using C = WatchdogCommand;

// Wraps any alternative of the command's `value` variant, whose type is taken with decltype, into
// a WatchdogCommand.
WatchdogCommand cmd(decltype(WatchdogCommand::value) v) { return WatchdogCommand{std::move(v)}; }

const protocol::Uuid kId = protocol::Uuid::parse("0b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d").value();

TEST(WatchdogMessages, CommandsAreWrittenTagFirstWithEveryField) {
  // Output puts the "cmd" tag first, then every field in declaration order. Optional fields are
  // written as null rather than omitted, and variants without fields carry only the tag.
  const std::pair<WatchdogCommand, std::string> cases[] = {
      {cmd(C::RestartMainService{}), R"({"cmd":"RestartMainService","update_id":null})"},
      {cmd(C::RestartMainService{kId}), R"({"cmd":"RestartMainService","update_id":"0b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d"})"},
      {cmd(C::SuppressMonitoring{60}), R"({"cmd":"SuppressMonitoring","duration_secs":60})"},
      {cmd(C::StopSelf{}), R"({"cmd":"StopSelf"})"},
      {cmd(C::PerformUpdate{kId, "C:\\x\\new.exe", "0.7.0"}),
       R"({"cmd":"PerformUpdate","update_id":"0b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d","staged_path":"C:\\x\\new.exe","target_version":"0.7.0"})"},
      {cmd(C::RunInUserSession{std::nullopt, "cmd", "echo \"hé\"\n", 300}),
       R"({"cmd":"RunInUserSession","session_id":null,"shell":"cmd","command":"echo \"hé\"\n","timeout_secs":300})"},
      {cmd(C::RunInUserSession{2, "powershell", "x", 5}),
       R"({"cmd":"RunInUserSession","session_id":2,"shell":"powershell","command":"x","timeout_secs":5})"},
      {cmd(C::GetActiveSessions{}), R"({"cmd":"GetActiveSessions"})"},
  };
  // Each expected text must also parse back to an equal command, so writer and reader agree.
  for (const auto& [command, text] : cases) {
    EXPECT_EQ(serialize_watchdog_command(command), text);
    const auto back = deserialize_watchdog_command(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
    EXPECT_EQ(*back, command) << text;
  }
}

TEST(WatchdogMessages, CommandReader) {
  // The reader accepts fields in any order, the tag anywhere, and unknown fields, nested ones
  // included. It also accepts a positional array form and durations up to the full 64-bit unsigned
  // range.
  const std::pair<std::string, WatchdogCommand> read[] = {
      {R"({"timeout_secs":9,"shell":"cmd","command":"dir","cmd":"RunInUserSession"})",
       cmd(C::RunInUserSession{std::nullopt, "cmd", "dir", 9})},
      {R"({"cmd":"StopSelf","extra":{"a":[1,{"b":null}]}})", cmd(C::StopSelf{})},
      {R"( ["SuppressMonitoring",60] )", cmd(C::SuppressMonitoring{60})},
      {R"({"cmd":"SuppressMonitoring","duration_secs":18446744073709551615})",
       cmd(C::SuppressMonitoring{18446744073709551615ull})},
      {R"({"cmd":"RestartMainService","unknown":1})", cmd(C::RestartMainService{})},
      {R"(["RunInUserSession",null,"cmd","x",1])", cmd(C::RunInUserSession{std::nullopt, "cmd", "x", 1})},
  };
  for (const auto& [text, command] : read) {
    const auto got = deserialize_watchdog_command(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().message();
    EXPECT_EQ(*got, command) << text;
  }
  // Each message need only contain the given fragment. The tag match is case-sensitive, duplicate
  // fields are rejected, and a number must be a non-negative integer. Trailing input and an
  // unparsable UUID also fail.
  const std::pair<std::string, std::string> errors[] = {
      {R"({"cmd":"stopself"})",
       "unknown variant `stopself`, expected one of `RestartMainService`, `SuppressMonitoring`, `StopSelf`, "
       "`PerformUpdate`, `RunInUserSession`, `GetActiveSessions` at line 1 column 17"},
      {R"({"cmd":"StopSelf","cmd":"StopSelf"})", "duplicate field `cmd` at line 1 column 23"},
      {R"({"cmd":"RunInUserSession","shell":"cmd","command":"x"})", "missing field `timeout_secs`"},
      {R"({"cmd":"SuppressMonitoring","duration_secs":-1})", "invalid value: "},
      {R"({"cmd":"SuppressMonitoring","duration_secs":1.5})", "invalid type: "},
      {R"({"cmd":"SuppressMonitoring","duration_secs":"1"})", "invalid type: "},
      {R"({"cmd":5})", "variant identifier"},
      {R"({"shell":"cmd"})", "missing field `cmd`"},
      {R"([])", "missing field `cmd`"},
      {R"(["StopSelf",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["SuppressMonitoring"])", "invalid length 0, expected struct variant WatchdogCommand::SuppressMonitoring with 1 element"},
      {R"(["RunInUserSession",null,"cmd","x",1,2])", "invalid length"},
      {R"("StopSelf")", "expected internally tagged enum WatchdogCommand"},
      {R"({"cmd":"StopSelf"} {"cmd":"StopSelf"})", "trailing characters at line 1 column 20"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"cmd":"PerformUpdate","update_id":"nope","staged_path":"a","target_version":"b"})", "UUID"},
  };
  for (const auto& [text, message] : errors) {
    const auto got = deserialize_watchdog_command(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_NE(got.error().message().find(message), std::string::npos) << text << " gave: " << got.error().message();
    // Every command error, including the missing-field ones, must report a position with " at line
    // ".
    EXPECT_NE(got.error().message().find(" at line "), std::string::npos) << got.error().message();
  }
}

TEST(WatchdogMessages, RepliesCarryAllSixKeys) {
  // Responses always write all six keys, with null for each one that is absent.
  EXPECT_EQ(serialize_watchdog_response(watchdog_response_error("Empty command")),
            R"({"ok":false,"error":"Empty command","stdout":null,"stderr":null,"exit_code":null,"sessions":null})");
  EXPECT_EQ(serialize_watchdog_response(watchdog_response_ok()),
            R"({"ok":true,"error":null,"stdout":null,"stderr":null,"exit_code":null,"sessions":null})");
  WatchdogResponse run;
  run.ok = true;
  run.stdout_text = "out\n";
  run.stderr_text = "";
  run.exit_code = -1073741819;
  run.sessions = std::vector<SessionInfo>{{1, "root"}, {2, std::nullopt}};
  const std::string text = serialize_watchdog_response(run);
  EXPECT_EQ(text,
            R"({"ok":true,"error":null,"stdout":"out\n","stderr":"","exit_code":-1073741819,)"
            R"("sessions":[{"session_id":1,"username":"root"},{"session_id":2,"username":null}]})");
  // The full response, with its negative exit code and a session without a username, reads back
  // equal.
  EXPECT_EQ(deserialize_watchdog_response(text).value(), run);
}

TEST(WatchdogMessages, ReplyReader) {
  WatchdogResponse two;
  two.ok = true;
  two.sessions = std::vector<SessionInfo>{{1, "bob"}, {2, std::nullopt}};
  // On reading, only `ok` is required and unknown keys are ignored. Session entries may be arrays
  // or objects, and a whole response may be a six-element array.
  const std::pair<std::string, WatchdogResponse> read[] = {
      {R"({"ok":true})", watchdog_response_ok()},
      {R"({"error":"x","ok":false,"other":[1]})", watchdog_response_error("x")},
      {R"({"ok":true,"sessions":[[1,"bob"],{"username":null,"session_id":2}]})", two},
      {R"([false,"e",null,null,null,null])", watchdog_response_error("e")},
  };
  for (const auto& [text, reply] : read) {
    const auto got = deserialize_watchdog_response(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().message();
    EXPECT_EQ(*got, reply) << text;
  }
  const std::pair<std::string, std::string> errors[] = {
      {R"({"error":"x"})", "missing field `ok`"},
      {R"({"ok":true,"ok":true})", "duplicate field `ok`"},
      {R"({"ok":"yes"})", "invalid type: "},
      {R"({"ok":true,"exit_code":2147483648})", "invalid value: "},
      {R"([true])", "invalid length 1, expected struct WatchdogResponse with 6 elements"},
      {R"({"ok":true,"sessions":[[1]]})", "struct SessionInfo with 2 elements"},
      {R"({"ok":true,"sessions":{}})", "a sequence"},
      {R"({"ok":true,"sessions":[5]})", "struct SessionInfo"},
      {R"(7)", "struct WatchdogResponse"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& [text, message] : errors) {
    const auto got = deserialize_watchdog_response(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_NE(got.error().message().find(message), std::string::npos) << text << " gave: " << got.error().message();
  }
}

// Variants without fields print as a bare name; others print in braces with named fields. Strings
// are quoted and escaped, and optionals print as None or Some(...).
TEST(WatchdogMessages, LogText) {
  EXPECT_EQ(watchdog_command_debug_fmt(cmd(C::StopSelf{})), "StopSelf");
  EXPECT_EQ(watchdog_command_debug_fmt(cmd(C::RunInUserSession{std::nullopt, "cmd", "a\"b", 5})),
            R"(RunInUserSession { session_id: None, shell: "cmd", command: "a\"b", timeout_secs: 5 })");
  EXPECT_EQ(watchdog_command_debug_fmt(cmd(C::RestartMainService{kId})),
            "RestartMainService { update_id: Some(0b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d) }");
}

}  // namespace
}  // namespace kestrum::watchdog_pipe
