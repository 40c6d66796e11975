// User-account actions through a stand-in of System32's powershell.exe that
// records its script file and the values of its environment.
#include <gtest/gtest.h>

#include <future>

#include "actions/stand_ins.h"
#include "actions/users.h"
#include "entry/runtime.h"
#include "log_capture.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
using protocol::UserActionPayload;
using protocol::UserActionResultPayload;
using protocol::UserActionType;

// Keeps the script and the three values, then answers as its test says.
constexpr char kRecorder[] = R"(n=$(basename "$6" .ps1); cp "$6" "$BIN/$n.ps1"
printf '%s|%s|%s' "$KESTRUM_ACTION_USER" "${KESTRUM_ACTION_GROUP-unset}" "${KESTRUM_ACTION_PASSWORD-unset}" > "$BIN/$n.env"
echo "$n" >> "$BIN/runs"
)";

UserActionPayload action(UserActionType type, std::string user = "alice",
                         std::optional<std::string> group = std::nullopt) {
  UserActionPayload a;
  a.action_id = protocol::Uuid::parse("5d1c2b3a-4f5e-4a6b-8c7d-9e0f1a2b3c4d").value();
  a.username = std::move(user);
  a.action = std::move(type);
  a.group_name = std::move(group);
  return a;
}

class UserActions : public ::testing::Test {
 protected:
  UserActionResultPayload run(UserActionPayload a, std::chrono::milliseconds timeout = 30s) {
    return runtime_.block_on(users::run_user_action(std::move(a), timeout));
  }
  // The script and the environment values of the last run.
  std::pair<std::string, std::string> last_run() {
    // The runs file holds one name per line, each ending in a newline; dropping the final newline
    // lets rfind find the break before the last name. For "a\nb\n" this gives "a\nb", rfind
    // returns 1 and the name is "b". With a single line rfind gives npos, and npos + 1 wraps to 0,
    // so the whole text is the name. At least one run must have been recorded.
    std::string runs = read_text_file(stand_ins_.bin() / "runs");
    runs.pop_back();
    const std::string name = runs.substr(runs.rfind('\n') + 1);
    // The recorder saved both files under the basename of the script it was given, so this name
    // finds that run's script copy and environment values.
    return {read_text_file(stand_ins_.bin() / (name + ".ps1")), read_text_file(stand_ins_.bin() / (name + ".env"))};
  }

  // Members are destroyed in reverse order, so stand_ins_ restores PATH, KESTRUM_TEST_SYSTEM_TOOLS
  // and TMPDIR before the runtime goes away.
  Runtime runtime_{3};
  StandIns stand_ins_;
};

TEST_F(UserActions, EachActionRunsItsConstantScriptWithValuesInTheEnvironment) {
  stand_ins_.add_system_tool("powershell.exe", std::string(kRecorder) + "echo ' OK '");
  struct Case {
    UserActionPayload payload;
    std::vector<std::string> lines;  // each in the script
    std::string env;
  };
  // Each env string is user|group|password, with "unset" where the variable was absent from
  // powershell's environment. The CreateLocalUser value does not reach the environment; only
  // ResetPassword sets the password variable.
  const std::vector<Case> cases = {
      {action({UserActionType::SetPasswordNeverExpires{true}}),
       {"Set-ADUser -Identity $env:KESTRUM_ACTION_USER -PasswordNeverExpires $true",
        "Set-LocalUser -Name $env:KESTRUM_ACTION_USER -PasswordNeverExpires $true"},
       "alice|unset|unset"},
      {action({UserActionType::SetEnabled{false}}),
       {"Set-ADUser -Identity $env:KESTRUM_ACTION_USER -Enabled $false", "Disable-LocalUser -Name $env:KESTRUM_ACTION_USER"},
       "alice|unset|unset"},
      {action({UserActionType::SetEnabled{true}}), {"Enable-LocalUser -Name $env:KESTRUM_ACTION_USER"}, "alice|unset|unset"},
      {action({UserActionType::CreateLocalUser{"hash", true}}),
       {"New-LocalUser -Name $env:KESTRUM_ACTION_USER -Password $pw -PasswordNeverExpires:$false",
        "Add-LocalGroupMember -SID 'S-1-5-32-544' -Member $env:KESTRUM_ACTION_USER",
        "$initialPw = [Guid]::NewGuid().ToString('N') + 'Zq7#'"},
       "alice|unset|unset"},
      {action({UserActionType::ResetPassword{"s3cr'et\xE2\x80\x99"}}),
       {"Set-ADAccountPassword -Identity $env:KESTRUM_ACTION_USER -Reset -NewPassword $secPwd",
        "Set-LocalUser -Name $env:KESTRUM_ACTION_USER -Password $pw", "Remove-Item Env:KESTRUM_ACTION_PASSWORD"},
       "alice|unset|s3cr'et\xE2\x80\x99"},
      {action({UserActionType::AddToGroup{}}, "alice", "Remote Desktop Users"),
       {"Add-ADGroupMember -Identity $env:KESTRUM_ACTION_GROUP -Members $env:KESTRUM_ACTION_USER",
        "Add-LocalGroupMember -Group $env:KESTRUM_ACTION_GROUP -Member $env:KESTRUM_ACTION_USER"},
       "alice|Remote Desktop Users|unset"},
      {action({UserActionType::RemoveFromGroup{}}, "alice", "Backup Operators"),
       {"Remove-LocalGroupMember -Group $env:KESTRUM_ACTION_GROUP -Member $env:KESTRUM_ACTION_USER -Confirm:$false"},
       "alice|Backup Operators|unset"},
      // A name that would end a single-quoted PowerShell string, ASCII or
      // typographic, is only ever a value.
      {action({UserActionType::SetEnabled{true}}, "o'brien\xE2\x80\x99; Remove-Item C:\\ -Recurse"), {},
       "o'brien\xE2\x80\x99; Remove-Item C:\\ -Recurse|unset|unset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    const UserActionResultPayload r = run(c.payload);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, "OK");
    EXPECT_EQ(r.action_id, c.payload.action_id);
    // last_run reads the newest line of the runs file, so each case checks only the run it just
    // started.
    const auto [script, env] = last_run();
    EXPECT_EQ(env, c.env);
    EXPECT_EQ(script.front(), '\n');
    // The newline appended to each expected line makes it match only where a script line ends with
    // that text, not where it merely begins with it.
    for (const std::string& line : c.lines) EXPECT_NE(script.find(line + "\n"), std::string::npos) << line;
    // The username reaches the script only through $env:KESTRUM_ACTION_USER. In the last case this
    // shows that the name carrying quotes and a command is not spliced into the script text.
    EXPECT_EQ(script.find(c.payload.username), std::string::npos) << "no value is part of the script";
    // The script file written into TMPDIR is gone after every run.
    EXPECT_TRUE(stand_ins_.tmp_files().empty());
  }
}

TEST_F(UserActions, CreateWithoutAdminLeavesTheAdministratorsLineEmpty) {
  stand_ins_.add_system_tool("powershell.exe", std::string(kRecorder) + "echo 'OK - user created; use ResetPassword to set a real password'");
  // With admin false, no line adds the new account to the administrators group.
  const UserActionResultPayload r = run(action({UserActionType::CreateLocalUser{std::nullopt, false}}));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "OK - user created; use ResetPassword to set a real password");
  const std::string script = last_run().first;
  EXPECT_EQ(script.find("Add-LocalGroupMember"), std::string::npos);
  EXPECT_EQ(script.find("isDC"), std::string::npos) << "local accounts on every machine";
}

TEST_F(UserActions, PasswordIsInNoFileAndNoLogLine) {
  stand_ins_.add_system_tool("powershell.exe", std::string(kRecorder) + "echo OK");
  // The capture starts before the run so that its log lines are caught; finish is called before
  // anything is read from it.
  LogCapture log;
  const UserActionResultPayload r = run(action({UserActionType::ResetPassword{"Tr0ub4dor&3"}}));
  EXPECT_TRUE(r.success);
  log.finish();
  EXPECT_FALSE(log.contains("Tr0ub4dor&3"));
  EXPECT_TRUE(log.contains("[INFO] Executing user action for username=alice action_id=5d1c2b3a-4f5e-4a6b-8c7d-9e0f1a2b3c4d"));
  EXPECT_TRUE(log.contains("[INFO] User action succeeded: action_id=5d1c2b3a-4f5e-4a6b-8c7d-9e0f1a2b3c4d msg=OK"));
  EXPECT_EQ(last_run().first.find("Tr0ub4dor"), std::string::npos);
  // The .calls file holds every argument powershell.exe received, so the password was not passed
  // on the command line either.
  EXPECT_EQ(stand_ins_.calls("powershell.exe").find("Tr0ub4dor"), std::string::npos) << "nor in the command line";
}

TEST_F(UserActions, FailuresAndTheirMessages) {
  struct Case {
    std::string body;
    UserActionPayload payload;
    std::string message;
  };
  // The cases cover three failures. When the script exits non-zero, trimmed stderr wins over
  // stdout; with no stderr, trimmed stdout becomes the message. A sleep longer than the 1 s
  // timeout gives "Timeout after 1s". A group action with a missing or empty group fails before
  // anything is launched.
  const std::vector<Case> cases = {
      {"echo ' some output '; echo '  Access denied.  ' >&2; exit 1", action({UserActionType::SetEnabled{true}}),
       "Access denied."},
      {"echo ' only output '; exit 1", action({UserActionType::SetEnabled{true}}), "only output"},
      {"sleep 30", action({UserActionType::SetEnabled{true}}), "Timeout after 1s"},
      {"exit 0", action({UserActionType::AddToGroup{}}), "add_to_group requires group_name"},
      {"exit 0", action({UserActionType::RemoveFromGroup{}}, "alice", ""), "remove_from_group requires group_name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case rewrites the same script. The .calls file in the PATH folder keeps growing across
    // the cases.
    stand_ins_.add_system_tool("powershell.exe", c.body);
    LogCapture log;
    const UserActionResultPayload r = run(c.payload, 1s);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, c.message);
    // The temporary script is removed even after a failed exit or a timeout.
    EXPECT_TRUE(stand_ins_.tmp_files().empty());
    log.finish();
    EXPECT_TRUE(log.has("kestrum_agent::users", "WARN",
                        "[WARNING] User action failed: action_id=5d1c2b3a-4f5e-4a6b-8c7d-9e0f1a2b3c4d msg=" + c.message));
  }
  const std::string calls = stand_ins_.calls("powershell.exe");
  std::size_t runs = 0;
  // Every call appends a "---" line after its arguments, so each "\n---\n" is one run. Searching
  // on from at + 1 counts each one once.
  for (auto at = calls.find("\n---\n"); at != std::string::npos; at = calls.find("\n---\n", at + 1)) ++runs;
  EXPECT_EQ(runs, 3u) << "the group actions without a group started nothing";

  // add_system_tool wrote powershell.exe only into the system folder, so once it is removed there
  // is no program for the launch to start.
  std::filesystem::remove(stand_ins_.system_tools() / "powershell.exe");
  const UserActionResultPayload missing = run(action({UserActionType::SetEnabled{true}}));
  EXPECT_EQ(missing.message->rfind("Failed to launch PowerShell: ", 0), 0u) << *missing.message;
  // Pointing TMPDIR at a folder that does not exist makes the script write fail. That message
  // comes back even though powershell.exe is also missing, so the write happens before the launch.
  // This ScopedEnv is destroyed before the fixture's own, so TMPDIR is restored in the right
  // order.
  ScopedEnv tmp("TMPDIR", (stand_ins_.tmp() / "missing").string());
  const UserActionResultPayload unwritable = run(action({UserActionType::SetEnabled{true}}));
  EXPECT_EQ(unwritable.message->rfind("Failed to write user action script: ", 0), 0u) << *unwritable.message;
}

TEST_F(UserActions, OverlappingActionsKeepTheirOwnScripts) {
  // The 0.3 s sleep makes the two runs overlap. Each answer echoes its own KESTRUM_ACTION_USER,
  // which shows that each process got its own environment.
  stand_ins_.add_system_tool("powershell.exe", std::string(kRecorder) + "sleep 0.3; echo \"done $KESTRUM_ACTION_USER\"");
  auto first = std::async(std::launch::async, [&] { return run(action({UserActionType::SetEnabled{true}}, "one")); });
  auto second = std::async(std::launch::async, [&] { return run(action({UserActionType::SetEnabled{false}}, "two")); });
  EXPECT_EQ(first.get().message, "done one");
  EXPECT_EQ(second.get().message, "done two");
  const std::string runs = read_text_file(stand_ins_.bin() / "runs");
  const std::string a = runs.substr(0, runs.find('\n'));
  // b starts after the first newline and takes as many characters as the first name.
  const std::string b = runs.substr(runs.find('\n') + 1, a.size());
  EXPECT_NE(a, b) << "a file of its own for each run";
  EXPECT_TRUE(stand_ins_.tmp_files().empty());
}

}  // namespace
}  // namespace kestrum::test
