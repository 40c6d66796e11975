// The script runner end to end through recording stand-ins of cmd.exe,
// powershell.exe and python.exe first on PATH, with a private TMPDIR.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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

// cmd.exe receives `/d [/v:off] /s /c ""<file>" <args>"` as one line: the
// stand-in reads the file and the arguments back from it as cmd would.
std::string cmd_body() {
  return "line=\"$1\"; line=\"${line#/d /s /c \\\"}\"; line=\"${line#/d /v:off /s /c \\\"}\"; "
         "line=\"${line%\\\"}\"; eval \"set -- $line\"; " +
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
    // The calls' lines before the file path; "bat" for cmd's one line of a
    // batch file, "cmd" for its one line of any other file.
    std::string leading;
  };
  const std::vector<Case> cases = {
      // powershell.exe knows no -OutputEncoding: it is not passed.
      {"powershell", "powershell.exe", "ps1", "[-NoProfile]\n[-NonInteractive]\n[-ExecutionPolicy]\n[Bypass]\n[-File]\n"},
      {"cmd", "cmd.exe", "bat", "bat"},
      {"batch", "cmd.exe", "bat", "bat"},
      {"python", "python.exe", "py", ""},
      {"PowerShell", "cmd.exe", "sh", "cmd"},  // names compare exactly
      {"bash", "cmd.exe", "sh", "cmd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    std::filesystem::remove(stand_ins_.bin() / (c.program + ".calls"));
    const std::string body = "echo \"$1|$2\"\r\necho done\n";
    // A quote cannot reach a batch file through cmd (see CmdBatchLine).
    const std::string second = c.leading == "bat" ? "x^y" : "\"x\"";
    const ScriptOutcome r = run(c.shell, body, {"one two", second});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "one two|" + second + "\r\ndone\n");
    const std::string file = read_text_file(stand_ins_.bin() / (c.program + ".file"));
    EXPECT_TRUE(std::regex_match(file, std::regex("kestrum_script_[0-9a-f]{32}\\." + c.extension + "\n"))) << file;
    const std::string path = (stand_ins_.tmp() / file.substr(0, file.size() - 1)).string();
    // cmd keeps the quotes of a file path with a space and of each argument
    // only when the whole /c text is quoted once more.
    const std::string expected =
        c.leading == "bat"   ? "[/d /v:off /s /c \"\"" + path + "\" \"one two\" \"x^y\"\"]\n---\n"
        : c.leading == "cmd" ? "[/d /s /c \"\"" + path + "\" \"one two\" \"\\\"x\\\"\"\"]\n---\n"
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

// What cmd would change never reaches it: the run is answered at once, and
// neither cmd nor a script file is left to have run. The temporary folder's
// own path is held to the same rule.
TEST_F(Scripts, ArgumentsAndPathsThatCmdWouldChangeAreRefused) {
  for (const std::string shell : {"cmd", "batch"}) {
    SCOPED_TRACE(shell);
    const ScriptOutcome r = run(shell, "echo never", {"fine", "%PATH%"});
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "Argument 2 cannot be passed to cmd unchanged: it holds %");
  }
  const std::filesystem::path percent = stand_ins_.tmp() / "100%";
  std::filesystem::create_directories(percent);
  {
    ScopedEnv tmp("TMPDIR", percent.string());
    for (const std::string shell : {"cmd", "bash"}) {
      SCOPED_TRACE(shell);
      const ScriptOutcome r = run(shell, "echo never");
      EXPECT_EQ(r.exit_code, -1);
      EXPECT_EQ(r.stderr_text, "Script path cannot be passed to cmd unchanged: it holds %");
    }
    EXPECT_TRUE(std::filesystem::is_empty(percent)) << "the refused run's file is removed";
  }
  std::filesystem::remove(percent);
  EXPECT_EQ(stand_ins_.calls("cmd.exe"), "");
  EXPECT_TRUE(stand_ins_.tmp_files().empty());

  // Other shells keep the argument-list rules.
  const ScriptOutcome python = run("python", "echo \"$1\"", {"%PATH%"});
  EXPECT_EQ(python.stdout_text, "%PATH%\n");
}

// cmd reads at most 8191 characters of the line it is given, its own path
// first, counted in UTF-16: a line of 8191 brings the argument to the script
// whole, whatever its length in bytes; one more runs nothing at all.
TEST_F(Scripts, ACmdLineOfItsLimitRunsAndOneMoreIsRefused) {
  const std::string file = (stand_ins_.tmp() / ("kestrum_script_" + std::string(32, '0') + ".bat")).string();
  // The whole line but the argument.
  const std::size_t around =
      ("\"" + (stand_ins_.bin() / "cmd.exe").string() + "\" /d /v:off /s /c \"\"" + file + "\" \"").size();
  const auto repeated = [&](std::size_t line_length, std::size_t units, const std::string& piece) {
    const std::size_t n = line_length - around;
    std::string arg(n % units, 'a');
    for (std::size_t i = 0; i < n / units; ++i) arg += piece;
    return arg;
  };
  struct Case {
    std::string arg;
    bool runs;
  };
  const Case cases[] = {
      {repeated(8191, 1, "a"), true},
      {repeated(8192, 1, "a"), false},
      // U+00E9: two bytes, one character.
      {repeated(8191, 1, "\xC3\xA9"), true},
      // U+1F600: four bytes, two characters (a surrogate pair).
      {repeated(8192, 2, "\xF0\x9F\x98\x80"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg.size());
    const std::string calls_before = stand_ins_.calls("cmd.exe");
    const ScriptOutcome r = run("cmd", "printf '%s' \"$1\"", {c.arg});
    if (c.runs) {
      EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
      EXPECT_TRUE(r.stdout_text == c.arg) << "the argument did not arrive whole";
    } else {
      EXPECT_EQ(r.exit_code, -1);
      EXPECT_TRUE(r.stdout_text.empty());
      EXPECT_EQ(r.stderr_text, "The command line for cmd would be 8192 characters, more than its limit of 8191");
      EXPECT_TRUE(stand_ins_.calls("cmd.exe") == calls_before) << "cmd was started";
    }
    EXPECT_TRUE(stand_ins_.tmp_files().empty()) << "the script file is removed";
  }
}

// The agent's end (its runtime dropped) while a script runs: the script goes
// on, and so does its file, which cmd reads line by line as it runs.
TEST_F(Scripts, AScriptThatOutlivesTheAgentKeepsItsFile) {
  // Reads the file afresh for each line, as cmd does: a removed file ends
  // the script at its next line.
  stand_ins_.add("cmd.exe",
                 "line=\"$1\"; line=\"${line#/d /v:off /s /c \\\"}\"; line=\"${line%\\\"}\"; eval \"set -- $line\"; "
                 "f=\"$1\"; basename \"$f\" > \"$BIN/cmd.exe.file\"; n=1; "
                 "while l=$(sed -n \"${n}p\" \"$f\" 2>/dev/null) && [ -n \"$l\" ]; do eval \"$l\"; n=$((n+1)); done");
  const std::filesystem::path started = stand_ins_.tmp() / "started";
  const std::filesystem::path go = stand_ins_.tmp() / "go";
  const std::filesystem::path finished = stand_ins_.tmp() / "finished";
  const std::string body = "touch '" + started.string() + "'\n" + "while [ ! -e '" + go.string() +
                           "' ]; do sleep 0.05; done\n" + "touch '" + finished.string() + "'\n";
  const auto wait_for = [](const std::filesystem::path& p) {
    for (int i = 0; i < 600 && !std::filesystem::exists(p); ++i) std::this_thread::sleep_for(50ms);
    return std::filesystem::exists(p);
  };
  {
    Runtime agent(2);
    boost::asio::co_spawn(agent.context(), execute_script("cmd", body, {}, {}, 600), boost::asio::detached);
    ASSERT_TRUE(wait_for(started));
  }
  const std::string name = read_text_file(stand_ins_.bin() / "cmd.exe.file");
  const std::filesystem::path script = stand_ins_.tmp() / name.substr(0, name.size() - 1);
  EXPECT_TRUE(std::filesystem::exists(script)) << "the agent's end removed the running script's file";
  std::ofstream(go) << "";
  EXPECT_TRUE(wait_for(finished)) << "the script stopped before its later lines";
}

TEST(CmdBatchLine, QuotesWhatCmdWouldReadAndRefusesWhatItWouldChange) {
  struct Case {
    std::string file;
    std::vector<std::string> args;
    std::string expected;  // the line, or the error's text
  };
  const std::string f = "C:\\Temp\\kestrum_script_0.bat";
  const std::string pre = "/d /v:off /s /c \"\"" + f + "\"";
  const std::vector<Case> cases = {
      {f, {}, pre + "\""},
      {"C:\\Users\\A B&C\\Temp\\s.bat", {"x"}, "/d /v:off /s /c \"\"C:\\Users\\A B&C\\Temp\\s.bat\" x\""},
      {f, {"plain", "bang!", "back\\slash\\", "caf\xC3\xA9", "*?"}, pre + " plain bang! back\\slash\\ caf\xC3\xA9 *?\""},
      {f, {"a b", "x>C:\\out.txt", "^caret", "(p)"}, pre + " \"a b\" \"x>C:\\out.txt\" \"^caret\" \"(p)\"\""},
      {f, {"t\tab", "v\vt", "f\ff", "a,b", "a;b", "a=b", "a&b", "a|b", "a<b", ""},
       pre + " \"t\tab\" \"v\vt\" \"f\ff\" \"a,b\" \"a;b\" \"a=b\" \"a&b\" \"a|b\" \"a<b\" \"\"\""},
      {f, {"%PATH%"}, "Argument 1 cannot be passed to cmd unchanged: it holds %"},
      {f, {"ok", "a\"b"}, "Argument 2 cannot be passed to cmd unchanged: it holds \""},
      {f, {"a", "b", "line\nbreak"}, "Argument 3 cannot be passed to cmd unchanged: it holds a line break"},
      {f, {"cr\r"}, "Argument 1 cannot be passed to cmd unchanged: it holds a line break"},
      {f, {std::string("n\0l", 3)}, "Argument 1 cannot be passed to cmd unchanged: it holds NUL"},
      {"C:\\Users\\100%\\Temp\\s.bat", {"x"}, "Script path cannot be passed to cmd unchanged: it holds %"},
  };
  for (const Case& c : cases) {
    const Result<std::string> line = cmd_batch_line(c.file, c.args);
    EXPECT_EQ(line.ok() ? line.value() : line.error().message(), c.expected);
  }
}

TEST(StaleScriptFiles, ADayOldScriptFileGoesAFreshOneAndOthersStay) {
  namespace fs = std::filesystem;
  TempDir tmp("kestrum-stale-scripts");
  const auto now = fs::file_time_type::clock::now();
  const auto make = [&](const std::string& name, std::chrono::hours age) {
    std::ofstream(tmp.path() / name) << "x";
    fs::last_write_time(tmp.path() / name, now - age);
  };
  const std::string hex = "0123456789abcdef0123456789abcdef";
  for (const char* ext : {"bat", "ps1", "py", "sh"}) make("kestrum_script_" + hex + "." + ext, 25h);
  make("kestrum_script_" + std::string(32, 'f') + ".bat", 23h);
  make("kestrum_script_" + std::string(32, 'F') + ".bat", 25h);
  make("kestrum_script_" + hex + ".exe", 25h);
  make("kestrum_script_" + hex + ".bat.txt", 25h);
  make("kestrum_script_" + hex.substr(1) + ".bat", 25h);
  make("kestrum_user_action.ps1", 25h);
  make("other.bat", 25h);
  fs::create_directories(tmp.path() / ("kestrum_script_" + std::string(32, 'a') + ".bat"));

  remove_stale_script_files(tmp.path(), now, 24h);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"kestrum_script_" + hex + ".bat.txt",
                                            "kestrum_script_" + hex + ".exe",
                                            "kestrum_script_" + hex.substr(1) + ".bat",
                                            "kestrum_script_" + std::string(32, 'F') + ".bat",
                                            "kestrum_script_" + std::string(32, 'a') + ".bat",
                                            "kestrum_script_" + std::string(32, 'f') + ".bat",
                                            "kestrum_user_action.ps1", "other.bat"}));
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
