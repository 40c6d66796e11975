// The product's two Windows services as the agent and the watchdog both know
// them: names, the fixed install path, the recovery command, and the
// machine's service facilities in one replaceable bundle, so that the
// routines that drive services run against stand-ins in tests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timings.h"
#include "platform/service_manager.h"

namespace kestrum::services {

inline constexpr std::string_view kAgentService = "KestrumAgent";
inline constexpr std::string_view kAgentDisplayName = "Kestrum Agent";
inline constexpr std::string_view kWatchdogService = "KestrumWatchdog";
inline constexpr std::string_view kWatchdogDisplayName = "Kestrum Watchdog";

// Where the install puts the executable; the watchdog service always runs
// from there, whichever copy creates it.
inline constexpr std::string_view kInstallDirText = "C:\\Program Files\\Kestrum";
inline constexpr std::string_view kInstalledBinaryText = "C:\\Program Files\\Kestrum\\kestrum-agent.exe";

inline constexpr std::string_view kDataDirText = "C:\\ProgramData\\Kestrum";
// One run of a system tool with its output captured: the exit code, nothing
// when it could not be run.
using ToolRunner = std::function<std::optional<int>(const std::string& program, const std::vector<std::string>& args)>;

struct ServiceEnv {
  platform::ServiceControl* control = &platform::system_service_control();
  Timings timings = default_timings();
  // Blocks the calling thread; std::this_thread::sleep_for when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The system's own tools, run from the system folder ("sc" is sc.exe
  // there), never found through the search path; run_system_tool when empty.
  ToolRunner run_tool;
  // Standard output; platform::write_stdout when empty.
  std::function<void(std::string_view)> print;
  // The binary a created service runs.
  std::string installed_binary = std::string(kInstalledBinaryText);

  void pause(std::chrono::milliseconds d) const;
  void out(std::string_view text) const;
  std::optional<int> tool(const std::string& program, const std::vector<std::string>& args) const;
};

// The program from the system folder, its output captured and dropped;
// blocks until the program itself has ended (what it leaves running does not
// hold the caller), at most `bound`: nothing when it could not be started or
// was ended at the bound.
std::optional<int> run_system_tool(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds bound = default_timings().system_tool_timeout);

// "sc failure NAME reset=86400 actions=restart/10000/restart/10000/restart/10000":
// the first three failures of a day restart the service after 10 s. Neither
// the outcome nor a failure to run it matters to the caller.
void set_recovery_actions(const ServiceEnv& env, std::string_view service);

// KestrumWatchdog with the settings every creator gives it and the launch
// argument of the creator.
platform::NewService watchdog_service(const ServiceEnv& env, std::string_view argument);

}  // namespace kestrum::services
