// How a session run starts its command, by shell.
#include "watchdog/user_sessions.h"

#include <gtest/gtest.h>

#include "actions/stand_ins.h"
#include "entry/runtime.h"

namespace kestrum::watchdog {
namespace {

TEST(SessionProcess, CommandLineByShell) {
  struct Case {
    std::string shell;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> raw;
  };
  const std::string command = "Write-Output \"hi\" C:\\dir\\";
  const Case cases[] = {
      {"powershell", "powershell.exe", {"-NonInteractive", "-Command", command}, std::nullopt},
      {"PowerShell", "powershell.exe", {"-NonInteractive", "-Command", command}, std::nullopt},
      {"POWERSHELL", "powershell.exe", {"-NonInteractive", "-Command", command}, std::nullopt},
      {"cmd", "cmd.exe", {}, "/C \"" + command + "\""},
      {"Cmd", "cmd.exe", {}, "/C \"" + command + "\""},
      {"SHELL", "cmd.exe", {}, "/C \"" + command + "\""},
      {"pwsh", "pwsh", {}, command},
      {"PowerShell.exe", "powershell.exe", {}, command},
  };
  for (const Case& c : cases) {
    const platform::ProcessSpec spec = session_process_spec(c.shell, command);
    EXPECT_EQ(spec.program, c.program) << c.shell;
    EXPECT_EQ(spec.args, c.args) << c.shell;
    EXPECT_EQ(spec.raw_command_line, c.raw) << c.shell;
  }
}

// A session's cmd is held to cmd's limit as the agent's own runs are: a
// line beyond it runs nothing, and the reason is the whole failure reply.
TEST(SessionProcess, ACmdLineOfItsLimitRunsAndOneMoreIsRefused) {
  test::StandIns stand_ins;
  stand_ins.add("cmd.exe", R"(line="$1"; line="${line#/C \"}"; line="${line%\"}"; exec /bin/sh -c "$line")");
  SessionFacilities facilities;
  facilities.list = [] { return Result<std::vector<platform::ActiveSession>>(std::vector<platform::ActiveSession>{{1, "u"}}); };
  // No token: the process runs as the test itself.
  facilities.token = [](std::uint32_t, std::optional<Error>&) {
    return Result<std::shared_ptr<const platform::UserToken>>(std::shared_ptr<const platform::UserToken>());
  };
  Runtime runtime(2);
  const auto run = [&](const std::string& command) {
    watchdog_pipe::WatchdogCommand::RunInUserSession request{std::nullopt, "cmd", command, 60};
    return runtime.block_on(run_command_in_session(std::move(request), facilities));
  };
  // The whole line but the command's last word.
  const std::size_t around = ("\"" + (stand_ins.bin() / "cmd.exe").string() + "\" /C \"printf %s \"").size();
  const std::string fits(8191 - around, 'a');

  const watchdog_pipe::WatchdogResponse ran = run("printf %s " + fits);
  EXPECT_TRUE(ran.ok) << ran.error.value_or("");
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_TRUE(ran.stdout_text == fits) << "the command did not arrive whole";

  const std::string calls_before = stand_ins.calls("cmd.exe");
  const watchdog_pipe::WatchdogResponse refused = run("printf %s " + fits + "a");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "The command line for cmd would be 8192 characters, more than its limit of 8191");
  EXPECT_EQ(refused.exit_code, std::nullopt);
  EXPECT_TRUE(stand_ins.calls("cmd.exe") == calls_before) << "cmd was started";
}

}  // namespace
}  // namespace kestrum::watchdog
