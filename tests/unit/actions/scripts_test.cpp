// The script runner end to end through recording stand-ins of cmd.exe,
// powershell.exe and python.exe first on PATH, with a private TMPDIR.
#include <gtest/gtest.h>

#include <regex>

#include "actions/scripts.h"
#include "actions/stand_ins.h"
#include "entry/runtime.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;

// Records the script file's name and content beside the arguments, then
// runs the body as a shell script with the remaining arguments.
std::string interpreter_body(const std::string& name, int file_arg) {
  return "f=\"$" + std::to_string(file_arg) + "\"; basename \"$f\" > \"$BIN/" + name +
         ".file\"; cat \"$f\" > \"$BIN/" + name + ".body\"; shift " + std::to_string(file_arg) +
         "; . \"$f\"";
}

// cmd.exe receives `/d /s /c ""<file>" <args>"` as one line: the stand-in
// reads the file and the arguments back from it as cmd would.
std::string cmd_body() {
  return "line=\"$1\"; line=\"${line#/d /s /c \\\"}\"; line=\"${line%\\\"}\"; eval \"set -- $line\"; " +
         interpreter_body("cmd.exe", 1);
}

class Scripts : public ::testing::Test {
 protected:
  Scripts() {
    stand_ins_.add("cmd.exe", cmd_body());
    stand_ins_.add("powershell.exe", interpreter_body("powershell.exe", 6));
    stand_ins_.add("python.exe", interpreter_body("python.exe", 1));
  }
  ScriptOutcome run(std::string shell, std::string body, std::vector<std::string> args = {},
                    std::vector<std::string> env = {}, std::uint64_t timeout = 30) {
    return runtime_.block_on(execute_script(std::move(shell), std::move(body), std::move(args), std::move(env), timeout));
  }

  Runtime runtime_{3};
  StandIns stand_ins_;
};

TEST_F(Scripts, ShellSelectsExtensionProgramAndArguments) {
  struct Case {
    std::string shell;
    std::string program;
    std::string extension;
    std::string leading;  // the calls' lines before the file path; "cmd" for cmd's one line
  };
  const std::vector<Case> cases = {
      // powershell.exe knows no -OutputEncoding: it is not passed.
      {"powershell", "powershell.exe", "ps1", "[-NoProfile]\n[-NonInteractive]\n[-ExecutionPolicy]\n[Bypass]\n[-File]\n"},
      {"cmd", "cmd.exe", "bat", "cmd"},
      {"batch", "cmd.exe", "bat", "cmd"},
      {"python", "python.exe", "py", ""},
      {"PowerShell", "cmd.exe", "sh", "cmd"},  // names compare exactly
      {"bash", "cmd.exe", "sh", "cmd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    std::filesystem::remove(stand_ins_.bin() / (c.program + ".calls"));
    const std::string body = "echo \"$1|$2\"\r\necho done\n";
    const ScriptOutcome r = run(c.shell, body, {"one two", "\"x\""});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "one two|\"x\"\r\ndone\n");
    const std::string file = read_text_file(stand_ins_.bin() / (c.program + ".file"));
    EXPECT_TRUE(std::regex_match(file, std::regex("kestrum_script_[0-9a-f]{32}\\." + c.extension + "\n"))) << file;
    const std::string path = (stand_ins_.tmp() / file.substr(0, file.size() - 1)).string();
    // cmd keeps the quotes of a file path with a space and of each argument
    // only when the whole /c text is quoted once more.
    const std::string expected = c.leading == "cmd"
                                     ? "[/d /s /c \"\"" + path + "\" \"one two\" \"\\\"x\\\"\"\"]\n---\n"
                                     : c.leading + "[" + path + "]\n[one two]\n[\"x\"]\n---\n";
    EXPECT_EQ(stand_ins_.calls(c.program), expected);
    EXPECT_EQ(read_text_file(stand_ins_.bin() / (c.program + ".body")), body) << "written byte for byte";
    EXPECT_TRUE(stand_ins_.tmp_files().empty()) << "the script file is removed";
  }
}

TEST_F(Scripts, EnvironmentEntries) {
  const ScriptOutcome r =
      run("cmd", "echo \"A=[$A] B=[${B-unset}] C=[${C-unset}] Foo=[$Foo] FOO=[${FOO-unset}]\"",
          {}, {"A=1=2", "B=", "C", "Foo=1", "FOO=2"});
  EXPECT_EQ(r.stdout_text, "A=[1=2] B=[] C=[unset] Foo=[2] FOO=[unset]\n");
}

TEST_F(Scripts, OutcomesAndTheirTexts) {
  const ScriptOutcome exited = run("cmd", "echo out; echo err >&2; exit 3");
  EXPECT_EQ(exited.exit_code, 3);
  EXPECT_EQ(exited.stdout_text, "out\n");
  EXPECT_EQ(exited.stderr_text, "err\n");

  const ScriptOutcome capped = run("cmd", "head -c 5242881 /dev/zero | tr '\\0' a");
  EXPECT_EQ(capped.stdout_text, std::string(5 * 1024 * 1024, 'a') + "\n[output truncated]");

  const std::filesystem::path beat = stand_ins_.tmp() / "heartbeat";
  const ScriptOutcome zero = run("cmd", heartbeat_command(beat) + " sleep 30", {}, {}, 0);
  EXPECT_EQ(zero.exit_code, -1);
  EXPECT_EQ(zero.stdout_text, "");
  EXPECT_EQ(zero.stderr_text, "Timeout after 0s");
  const ScriptOutcome late = run("cmd", heartbeat_command(beat) + " sleep 30", {}, {}, 1);
  EXPECT_EQ(late.stderr_text, "Timeout after 1s");
  EXPECT_GE(late.duration_ms, 1000u);
  EXPECT_TRUE(heartbeat_stopped(beat)) << "the time-out ends the script's whole tree";

  std::filesystem::remove(stand_ins_.bin() / "python.exe");
  const ScriptOutcome missing = run("python", "print(1)");
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_EQ(missing.stdout_text, "");
  EXPECT_EQ(missing.stderr_text.rfind("Failed to launch process: ", 0), 0u) << missing.stderr_text;

  std::filesystem::remove(beat);
  EXPECT_TRUE(stand_ins_.tmp_files().empty()) << "no script file is left behind";
}

// A time-out longer than the clock can count is none: the script runs to
// its end.
TEST_F(Scripts, ATimeOutBeyondTheClockIsNoLimit) {
  const ScriptOutcome r = run("cmd", "sleep 2; echo slept", {}, {}, 10'000'000'000);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "slept\n");
  EXPECT_GE(r.duration_ms, 2000u);
}

// The request's PATH is the child's, and the interpreter is found on it.
TEST_F(Scripts, ARequestPathFindsTheInterpreter) {
  TempDir elsewhere("kestrum-python");
  std::filesystem::rename(stand_ins_.bin() / "python.exe", elsewhere.path() / "python.exe");
  const ScriptOutcome r = run("python", "echo \"found on $PATH\"", {}, {"PATH=" + elsewhere.path().string() + ":/usr/bin:/bin"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "found on " + elsewhere.path().string() + ":/usr/bin:/bin\n");
  const ScriptOutcome own_path = run("python", "echo never");
  EXPECT_EQ(own_path.stderr_text.rfind("Failed to launch process: ", 0), 0u) << "not on the agent's PATH";
}

TEST_F(Scripts, UnwritableScriptFile) {
  ScopedEnv tmp("TMPDIR", (stand_ins_.tmp() / "missing").string());
  const ScriptOutcome r = run("cmd", "echo never");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.duration_ms, 0u);
  EXPECT_EQ(r.stderr_text.rfind("Failed to write temp script: ", 0), 0u) << r.stderr_text;
  EXPECT_EQ(stand_ins_.calls("cmd.exe"), "");
}

TEST(ScriptOutput, CapKeepsWholeCharacters) {
  constexpr std::size_t kCap = 5 * 1024 * 1024;
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::string(kCap, 'a'), std::string(kCap, 'a')},
      {std::string(kCap + 1, 'a'), std::string(kCap, 'a') + "\n[output truncated]"},
      {std::string(kCap - 1, 'a') + "\xC3\xA9", std::string(kCap - 1, 'a') + "\n[output truncated]"},
  };
  for (const Case& c : cases) EXPECT_EQ(cap_script_output(c.text), c.expected);
}

}  // namespace
}  // namespace kestrum::test
