// The child-process runner of the Windows build under Wine, driven through
// kestrum-process-probe.exe with kestrum-child-helper.exe as the child.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp_dir.h"
#include "wine.h"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Passed without a folder or an extension, so every run relies on the runner finding the helper by
// its bare name.
const std::string kHelper = "kestrum-child-helper";

// The probe's report lines by run name, and the order in which runs ended.
struct Report {
  // A run's line is filed under its --name; two runs with one name keep only the later line here,
  // though both appear in order.
  std::map<std::string, json> runs;
  std::vector<std::string> order;
  // Stdout and stderr together, shown when an assertion fails.
  std::string raw;
};

// Runs the probe under Wine with the given runs and waits for it to exit; the probe prints a run's
// line as that run ends, so the order of lines is the order of ending.
Report probe(const std::vector<std::string>& args, const WineOptions& options = {}) {
  std::vector<std::string> argv{(windows_exe().parent_path() / "kestrum-process-probe.exe").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = run_wine_program(argv, options);
  Report report;
  report.raw = r.out + r.err;
  std::size_t start = 0;
  // Only lines ending in '\n' are read, so an unterminated last line is dropped.
  for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    // Parsing without exceptions marks a non-JSON line as discarded; such lines and lines with no
    // name are skipped.
    json line = json::parse(r.out.substr(start, end - start), nullptr, false);
    if (line.is_discarded() || !line.contains("name")) continue;
    const std::string name = line["name"];
    report.order.push_back(name);
    report.runs[name] = std::move(line);
  }
  return report;
}

// A Linux path as Wine's Z: drive shows it.
std::string windows_path(const fs::path& p) {
  // For example, /tmp/k/beat becomes Z:\tmp\k\beat.
  std::string s = "Z:" + p.string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

TEST(WineProcess, ExitCodesOutputsArgumentsAndEnvironment) {
  const Report r = probe({"--name", "three", "--", kHelper, "out", "hello", "err", "oops", "exit", "3", "---",
                          "--name", "crash", "--", kHelper, "out", "a\\xffb", "crash", "---",
                          "--name", "args", "--env", "windir=replaced", "--env", "KESTRUM_ADDED=v=1", "--cwd",
                          "C:\\users", "--", kHelper, "env", "WINDIR", "out", "|", "env", "kestrum_added", "out",
                          "|", "cwd", "out", "\\n", "args", "a b", "", "\"q\"", "back\\slash", "tail\\", "c\\\"d",
                          "---", "--name", "raw", "--raw", "/C \"echo raw  spaced\"", "--", "cmd",
                          "---", "--name", "user", "--session-user", "--env", "KESTRUM_ADDED=yes", "--", kHelper,
                          "env", "KESTRUM_ADDED", "out", "|", "env", "USERPROFILE", "---", "--name", "breakaway",
                          "--flags", "09000000", "--", kHelper, "exit", "7"});
  // Six runs: an exit code with both outputs, a crash, arguments with environment and folder, a
  // raw command line, the session user, and creation flags.
  ASSERT_EQ(r.runs.size(), 6u) << r.raw;
  // CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB, as the restart fallback asks.
  EXPECT_EQ(r.runs.at("breakaway")["exit_code"], 7);
  const json& three = r.runs.at("three");
  EXPECT_EQ(three["kind"], "exited");
  EXPECT_EQ(three["exit_code"], 3);
  EXPECT_EQ(three["out"], "hello");
  EXPECT_EQ(three["err"], "oops");

  const json& crash = r.runs.at("crash");
  EXPECT_EQ(crash["kind"], "exited");
  EXPECT_EQ(crash["exit_code"], -1073741819);
  // The helper writes the byte 0xff, which comes back as the UTF-8 replacement character EF BF BD.
  EXPECT_EQ(crash["out"], "a\xEF\xBF\xBD" "b");

  // Environment names match in any case (WINDIR finds the replaced windir), a value keeps
  // everything after its first '=' ("v=1"), and every argument, even an empty one or one with
  // quotes or trailing backslashes, reaches the child unchanged, printed in brackets.
  EXPECT_EQ(r.runs.at("args")["out"],
            "replaced|v=1|C:\\users\n[a b]\n[]\n[\"q\"]\n[back\\slash]\n[tail\\]\n[c\\\"d]\n");
  // The raw line goes to cmd as written, so its two spaces survive.
  EXPECT_EQ(r.runs.at("raw")["out"], "raw  spaced\r\n");
  // As the console session's user, with that user's environment block.
  const json& user = r.runs.at("user");
  EXPECT_EQ(user["kind"], "exited");
  EXPECT_EQ(user["out"].get<std::string>().rfind("yes|C:\\users\\", 0), 0u) << user["out"];
}

// Nobody but the agent's own account may open the output pipes by name: the
// child, as the agent or as the session's user, reads their access list
// through the end it inherited, and still writes through it.
TEST(WineProcess, OutputPipesAreTheAgentsAccountsAlone) {
  const Report r = probe({"--name", "agent", "--", kHelper, "output-access", "---", "--name", "user",
                          "--session-user", "--", kHelper, "output-access"});
  ASSERT_EQ(r.runs.size(), 2u) << r.raw;
  for (const std::string name : {"agent", "user"}) {
    const std::string out = r.runs.at(name)["out"];
    const std::size_t line_end = out.find('\n');
    // The helper prints its own SID on the first line and the pipe's access list on the second.
    ASSERT_NE(line_end, std::string::npos) << name << ": " << out;
    const std::string sid = out.substr(0, line_end);
    EXPECT_EQ(sid.rfind("S-1-", 0), 0u) << name << ": " << out;
    // A protected list with one entry granting full access to that SID alone.
    EXPECT_EQ(out.substr(line_end + 1), "D:P(A;;FA;;;" + sid + ")") << name;
  }
}

// Each run's child starts a grandchild that grows a heartbeat file, then sleeps 60 s; after 1.5 s
// the run ends by time-out, task cancellation, kill(), or time-out of a detached run.
TEST(WineProcess, TimeOutCancelAndKillEndTheTreeDetachLetsItRun) {
  TempDir dir("kestrum-wine-process");
  auto beats = [&](const std::string& name) { return windows_path(dir.path() / name); };
  std::vector<std::string> args;
  for (const auto& [name, option, value] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"timeout", "--timeout", "1500"}, {"cancel", "--cancel", "1500"}, {"kill", "--kill", "1500"},
           {"detach", "--timeout", "1500"}}) {
    if (!args.empty()) args.push_back("---");
    // The watched file is the one the grandchild beats into, so its growth after the outcome shows
    // whether the grandchild outlived the run.
    args.insert(args.end(), {"--name", name, option, value, "--watch", beats(name)});
    if (name == "detach") args.push_back("--detach");
    args.insert(args.end(), {"--", kHelper, "out", "before", "grandchild", beats(name), "sleep", "60000"});
  }
  const Report r = probe(args);
  ASSERT_EQ(r.runs.size(), 4u) << r.raw;
  for (const auto& [name, kind] : std::map<std::string, std::string>{
           {"timeout", "timed_out"}, {"cancel", "cancelled"}, {"kill", "cancelled"}, {"detach", "timed_out"}}) {
    const json& run = r.runs.at(name);
    EXPECT_EQ(run["kind"], kind) << name;
    EXPECT_EQ(run["beats_before_end"], true) << name;
  }
  EXPECT_EQ(r.runs.at("timeout")["out"], "before");
  // No growth after the end means the grandchild was ended with the child.
  EXPECT_EQ(r.runs.at("timeout")["beats_after_end"], 0);
  EXPECT_EQ(r.runs.at("cancel")["beats_after_end"], 0);
  EXPECT_EQ(r.runs.at("kill")["beats_after_end"], 0);
  // The detached run's grandchild survives the time-out, and kill() still ends it afterwards.
  EXPECT_GT(r.runs.at("detach")["beats_after_end"], 0);
  EXPECT_EQ(r.runs.at("detach")["beats_after_kill"], 0);
}

// The result is the child's own exit, although its grandchild holds both
// outputs; the grandchild runs on, out of the job's reach, whether the run
// had a time-out or not.
TEST(WineProcess, TheChildsExitIsTheResultAndWhatItStartedRunsOn) {
  TempDir dir("kestrum-wine-process");
  std::vector<std::string> args;
  for (const std::string name : {"untimed", "timed"}) {
    if (!args.empty()) args.push_back("---");
    args.insert(args.end(), {"--name", name, "--watch", windows_path(dir.path() / name)});
    if (name == "timed") args.insert(args.end(), {"--timeout", "60000"});
    // The child starts the grandchild, writes its output and exits with 3 at once.
    args.insert(args.end(), {"--", kHelper, "grandchild", windows_path(dir.path() / name), "out", "launched", "exit", "3"});
  }
  const Report r = probe(args);
  ASSERT_EQ(r.runs.size(), 2u) << r.raw;
  for (const std::string name : {"untimed", "timed"}) {
    const json& run = r.runs.at(name);
    EXPECT_EQ(run["kind"], "exited") << name;
    EXPECT_EQ(run["exit_code"], 3) << name;
    EXPECT_EQ(run["out"], "launched") << name;
    // The grandchild still beats after the run's result, and stops only when kill() is called.
    EXPECT_GT(run["beats_after_end"], 0) << name << ": the grandchild was ended";
    EXPECT_EQ(run["beats_after_kill"], 0) << name;
    ::testing::Test::RecordProperty(name + "_ms", std::to_string(run["ms"].get<long long>()));
  }
}

TEST(WineProcess, HugeOutputIsCappedWithFlatMemory) {
  const Report r = probe({"--name", "big", "--", kHelper, "spam", "200", "err", "done"});
  ASSERT_EQ(r.runs.size(), 1u) << r.raw;
  const json& big = r.runs.at("big");
  EXPECT_EQ(big["kind"], "exited");
  // Exactly 5 MiB is kept and the rest is reported as truncated, while stderr still arrives in
  // full.
  EXPECT_EQ(big["out_bytes"], 5 * 1024 * 1024);
  EXPECT_EQ(big["out_truncated"], true);
  EXPECT_EQ(big["err"], "done");
  // The probe's peak working set grew by less than 16 MiB over the whole run.
  EXPECT_LT(big["memory_growth_kb"], 16 * 1024);
}

TEST(WineProcess, AShortChildEndsWhileALongOneRunsBeside) {
  const Report r = probe({"--name", "long", "--kill", "3000", "--", kHelper, "out", "long", "sleep", "60000",
                          "---", "--name", "short", "--", kHelper, "out", "short"});
  // The short run's line comes first, before the long one is killed at 3 s, so the runs proceed
  // side by side.
  ASSERT_EQ(r.order, (std::vector<std::string>{"short", "long"})) << r.raw;
  EXPECT_EQ(r.runs.at("short")["out"], "short");
  EXPECT_EQ(r.runs.at("short")["kind"], "exited");
  EXPECT_EQ(r.runs.at("long")["kind"], "cancelled");
}

TEST(WineProcess, ProgramsAreNeverTakenFromTheCurrentFolder) {
  TempDir dir("kestrum-wine-process");
  // A stand-in cmd.exe in the current folder would answer "/C" with an error.
  fs::copy_file(windows_exe().parent_path() / (kHelper + ".exe"), dir.path() / "cmd.exe");
  WineOptions options;
  options.working_dir = dir.path().string();
  const Report r = probe({"--name", "cmd", "--", "cmd", "/C", "echo real", "---", "--name", "missing", "--",
                          "kestrum-no-such-program"},
                         options);
  ASSERT_EQ(r.runs.size(), 2u) << r.raw;
  EXPECT_EQ(r.runs.at("cmd")["out"], "real\r\n");
  EXPECT_EQ(r.runs.at("missing")["kind"], "failed_to_start");
  // A program found nowhere fails to start with this exact message, and no process is created.
  EXPECT_EQ(r.runs.at("missing")["start_error"], "Program not found: kestrum-no-such-program");
}

}  // namespace
}  // namespace kestrum::test
