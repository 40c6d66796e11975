// How a session run starts its command, by shell.
#include "watchdog/user_sessions.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrum::watchdog
