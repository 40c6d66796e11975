// The hardware monitor program's start and end, with a stand-in program in
// "lhm" beside a test folder that plays the agent's.
#include "telemetry/ohw.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>

#include "entry/runtime.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace kestrum::ohw {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "kestrum_agent::ohw::windows_impl";

// Signal 0 checks that the pid exists without sending anything; kill returns 0 when it does.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// Short settle and cleanup waits keep the tests fast; the program is looked for in the lhm folder
// under agent_dir.
MonitorOptions options_for(const std::filesystem::path& dir) {
  MonitorOptions o;
  o.agent_dir = dir;
  o.timings.hardware_monitor_settle = 10ms;
  o.timings.hardware_monitor_cleanup_timeout = 2s;
  return o;
}

TEST(HardwareMonitor, StartedFromLhmAndKilledWhenTheHandleIsDropped) {
  test::TempDir dir("kestrum-ohw");
  std::filesystem::create_directories(dir.path() / "lhm");
  const std::filesystem::path program = dir.path() / "lhm" / "LibreHardwareMonitor.exe";
  // A shell script under the expected name; exec lets sleep keep the script's pid, so the logged
  // pid is the process to watch.
  std::ofstream(program) << "#!/bin/sh\nexec sleep 60\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  Runtime runtime(1);
  test::LogCapture log;
  std::optional<HardwareMonitorHandle> handle = runtime.block_on(start_hardware_monitor(options_for(dir.path())));
  ASSERT_TRUE(handle.has_value());
  // Dropping the handle ends the program and logs the second line.
  handle.reset();
  log.finish();
  const std::vector<std::string> lines = log.of(kTarget);
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("INFO ohw: LibreHardwareMonitor started \\(pid (\\d+)\\)")))
      << lines[0];
  EXPECT_EQ(lines[1], "INFO ohw: LibreHardwareMonitor terminated");
  const int pid = std::stoi(m[1]);
  // Polls up to 100 times at 10 ms, about one second, for the process to disappear.
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(pid));
}

TEST(HardwareMonitor, MissingProgramIsOneWarningAndNoHandle) {
  test::TempDir dir("kestrum-ohw");
  Runtime runtime(1);
  test::LogCapture log;
  EXPECT_FALSE(runtime.block_on(start_hardware_monitor(options_for(dir.path()))).has_value());
  log.finish();
  const std::string expected = "WARN ohw: LibreHardwareMonitor.exe not found at " +
                               (dir.path() / "lhm" / "LibreHardwareMonitor.exe").string() +
                               " — temperatures unavailable";
  EXPECT_EQ(log.of(kTarget), std::vector<std::string>{expected});
}

}  // namespace
}  // namespace kestrum::ohw
