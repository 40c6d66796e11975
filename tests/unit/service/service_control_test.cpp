/*
 * Drives the agent's start, stop, status and uninstall commands against a fake service manager and
 * checks, for each one, the text printed, the manager calls made in order, the pauses and tool
 * runs, and the log lines. Each test builds a RecordingEnv, arranges services or failures on its
 * fake manager, and hands a command to run, which gathers everything into an Outcome and also
 * checks that every manager handle was closed. Error chains are compared as text joined outermost
 * first; where the system's own wording varies, only the first link and the numeric code are kept.
 */
#include "service/service_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "log_capture.h"
#include "service_env.h"
#include "temp_dir.h"

namespace kestrum::test {
namespace {

using platform::ServiceState;
using Strings = std::vector<std::string>;

// Only this target's log lines are collected, so logging from other components does not disturb
// the comparisons.
constexpr std::string_view kTarget = "kestrum_agent::service::windows";

struct Outcome {
  std::string error;  // the whole chain, outermost first, joined by " <- "; "" on success
  // Everything the command printed, concatenated in order.
  std::string printed;
  // The fake manager's calls in the order they were made, for example "open KestrumAgent" followed
  // by the rights value asked for.
  Strings journal;
  // Pauses and tool runs, as RecordingEnv wrote them.
  Strings events;
  // Empty when nothing at all was logged; otherwise only the lines of kTarget.
  Strings log;
};

// "Text <- sysN": the system's own wording differs by platform, its code does not.
std::string without_system_text(const std::string& chain) {
  // Worked example: "Failed to start service <- Access is denied. (os error 5)" becomes "Failed to
  // start service <- sys5". Every link after the first is dropped except the code, and a chain
  // with no second link or no "(os error " part comes back unchanged.
  const auto at = chain.find(" <- ");
  if (at == std::string::npos) return chain;
  const auto code_at = chain.find("(os error ", at);
  if (code_at == std::string::npos) return chain;
  // 10 is the length of "(os error "; the code runs from just after it up to the next ')'.
  const auto code = chain.substr(code_at + 10, chain.find(')', code_at) - code_at - 10);
  return chain.substr(0, at) + " <- sys" + code;
}

// Runs one command with log capture on and gathers what it left in the recorder; the command
// receives rec.env(), so tests that need a changed env capture their own and ignore the argument.
template <typename F>
Outcome run(RecordingEnv& rec, F command) {
  LogCapture capture;
  const Status status = command(rec.env());
  Outcome out;
  if (!status) out.error = fmt::format("{}", fmt::join(status.error().chain(), " <- "));
  out.printed = rec.printed;
  out.journal = rec.scm.journal();
  out.events = rec.events;
  // of() is not asked after an empty finish, so a command that logged nothing gives an empty list.
  out.log = capture.finish().empty() ? Strings{} : capture.of(kTarget);
  // Checked here so that every command, failing or not, must close each handle it opened.
  EXPECT_EQ(rec.scm.open_handles(), 0) << "a handle was left open";
  return out;
}

// Start pauses and then queries; the printed line follows the state it finds: running, still
// starting, or any other state shown by its name. Every failure prints nothing.
TEST(ServiceControl, StartPrintsByTheStateFoundAfterThePause) {
  struct Case {
    const char* name;
    std::function<void(FakeServiceControl&)> setup;
    std::string error;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"running", [](FakeServiceControl& s) { s.add("KestrumAgent"); }, "",
       "** Service started successfully\nCheck status: kestrum-agent status\n"},
      {"start pending",
       [](FakeServiceControl& s) {
         s.add("KestrumAgent");
         // on_start runs when the fake is started, so the later query finds the state set here.
         s.on_start = [](FakeService& f) { f.status.state = ServiceState::StartPending; };
       },
       "", "** Service is starting...\nCheck status: kestrum-agent status\n"},
      {"stopped again",
       [](FakeServiceControl& s) {
         s.add("KestrumAgent");
         s.on_start = [](FakeService& f) { f.status = {ServiceState::Stopped, 1, 0}; };
       },
       "", "Service state: Stopped\n"},
      {"already running", [](FakeServiceControl& s) { s.add("KestrumAgent", ServiceState::Running); },
       "Failed to start service <- sys1056", ""},
      {"missing", [](FakeServiceControl&) {}, "Failed to open service. Is it installed? <- sys1060", ""},
      {"no manager", [](FakeServiceControl& s) { s.fail("connect", 5); },
       "Failed to connect to Service Control Manager <- sys5", ""},
      {"query fails",
       [](FakeServiceControl& s) {
         s.add("KestrumAgent");
         // A failed query surfaces as one generic message with no system code attached.
         s.fail("query KestrumAgent", 6);
       },
       "A Windows service control call failed", ""},
  };
  for (const Case& c : cases) {
    RecordingEnv rec;
    c.setup(rec.scm);
    Outcome out = run(rec, [](const services::ServiceEnv& e) { return service::start_agent_service(e); });
    // The raw chain is appended so that a mismatch also shows the system's wording.
    EXPECT_EQ(without_system_text(out.error), c.error) << c.name << ": " << out.error;
    EXPECT_EQ(out.printed, c.printed) << c.name;
    // Every case, even one whose connect fails, expects this line first, so it is logged before
    // the manager is contacted.
    EXPECT_EQ(out.log.front(), "INFO Starting Kestrum Agent service...") << c.name;
  }
}

// Start and stop open the service with different rights values, as their journals show, and each
// pauses two seconds between its control call and the query.
TEST(ServiceControl, StartAndStopAskTheirRightsAndPauseTwoSeconds) {
  RecordingEnv rec;
  rec.scm.add("KestrumAgent");
  Outcome started = run(rec, [](const services::ServiceEnv& e) { return service::start_agent_service(e); });
  EXPECT_EQ(started.journal, (Strings{"connect 0x1", "open KestrumAgent 0x14", "start KestrumAgent", "query KestrumAgent"}));
  EXPECT_EQ(started.events, (Strings{"sleep 2000"}));

  RecordingEnv stop_rec;
  stop_rec.scm.add("KestrumAgent", ServiceState::Running);
  Outcome stopped = run(stop_rec, [](const services::ServiceEnv& e) { return service::stop_agent_service(e); });
  EXPECT_EQ(stopped.error, "");
  EXPECT_EQ(stopped.printed, "** Service stopped successfully\n");
  EXPECT_EQ(stopped.journal, (Strings{"connect 0x1", "open KestrumAgent 0x24", "stop KestrumAgent", "query KestrumAgent"}));
  EXPECT_EQ(stopped.events, (Strings{"sleep 2000"}));
  EXPECT_EQ(stopped.log, (Strings{"INFO Stopping Kestrum Agent service..."}));
}

// Stop's printed line follows the state found after the pause, as start's does; a refused stop
// fails at once, without any pause.
TEST(ServiceControl, StopOutcomes) {
  struct Case {
    const char* name;
    std::function<void(FakeServiceControl&)> setup;
    std::string error_head;
    std::string printed;
    bool paused;
  };
  const std::vector<Case> cases = {
      {"stop pending",
       [](FakeServiceControl& s) {
         s.add("KestrumAgent", ServiceState::Running);
         s.on_stop = [](FakeService& f) { f.status.state = ServiceState::StopPending; };
       },
       "", "** Service is stopping...\n", true},
      {"refuses and stays running",
       [](FakeServiceControl& s) {
         s.add("KestrumAgent", ServiceState::Running);
         // A stop handler that does nothing leaves the service running, which is printed as its
         // state rather than treated as an error.
         s.on_stop = [](FakeService&) {};
       },
       "", "Service state: Running\n", true},
      // No pause and nothing printed when the stop is refused.
      {"not running", [](FakeServiceControl& s) { s.add("KestrumAgent"); }, "Failed to stop service", "", false},
      {"missing", [](FakeServiceControl&) {}, "Failed to open service. Is it installed?", "", false},
  };
  for (const Case& c : cases) {
    RecordingEnv rec;
    c.setup(rec.scm);
    Outcome out = run(rec, [](const services::ServiceEnv& e) { return service::stop_agent_service(e); });
    // Only the outermost message is compared; with no " <- " in the error, find gives npos and
    // substr keeps the whole string.
    EXPECT_EQ(out.error.substr(0, out.error.find(" <- ")), c.error_head) << c.name;
    EXPECT_EQ(out.printed, c.printed) << c.name;
    // Any recorded event counts as the pause, since stop runs no tools.
    EXPECT_EQ(!out.events.empty(), c.paused) << c.name;
  }
}

// Status prints a block with the names, the state and the fixed install paths; the state appears
// as the enum name, here StopPending.
TEST(ServiceControl, StatusBlocks) {
  RecordingEnv installed;
  installed.scm.add("KestrumAgent", ServiceState::StopPending);
  Outcome shown = run(installed, [](const services::ServiceEnv& e) { return service::print_service_status(e); });
  EXPECT_EQ(shown.printed,
            "Kestrum Agent Service Status\n"
            "============================\n"
            "Service Name: KestrumAgent\n"
            "Display Name: Kestrum Agent\n"
            "State: StopPending\n"
            "Binary: C:\\Program Files\\Kestrum\\kestrum-agent.exe\n"
            "Config: C:\\ProgramData\\Kestrum\\agent.toml\n");
  // Status asks for yet another rights value, and it logs nothing.
  EXPECT_EQ(shown.journal, (Strings{"connect 0x1", "open KestrumAgent 0x4", "query KestrumAgent"}));
  EXPECT_TRUE(shown.log.empty());

  // Whatever keeps the service from opening reads as not installed.
  for (int code : {1060, 5}) {
    RecordingEnv missing;
    missing.scm.add("KestrumAgent");
    // A missing service and a refused open both give the not-installed block, and the command
    // still succeeds.
    missing.scm.fail("open KestrumAgent", code);
    Outcome out = run(missing, [](const services::ServiceEnv& e) { return service::print_service_status(e); });
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.printed,
              "Kestrum Agent Service Status\n"
              "============================\n"
              "Status: NOT INSTALLED\n"
              "\nTo install: kestrum-agent install\n");
  }

  RecordingEnv failing;
  failing.scm.add("KestrumAgent");
  failing.scm.fail("query KestrumAgent", 6);
  // A failed query prints nothing at all, so the heading is written only once the query has
  // succeeded.
  Outcome out = run(failing, [](const services::ServiceEnv& e) { return service::print_service_status(e); });
  EXPECT_EQ(out.error, "A Windows service control call failed");
  EXPECT_EQ(out.printed, "");
}

// Printed at the end of every successful uninstall, including one that found no service installed.
constexpr std::string_view kUninstalled =
    "\n** Kestrum Agent uninstalled successfully!\n"
    "\nNote: Config directory C:\\ProgramData\\Kestrum was preserved.\n"
    "Remove it manually if no longer needed.\n";

// Uninstall queries, stops the running service, waits three seconds, deletes it, removes the
// rollback task through schtasks, waits one more second, then removes the binary and its folder
// once that folder is empty.
TEST(ServiceControl, UninstallStopsDeletesAndRemovesTheBinary) {
  TempDir dir;
  const auto install = dir.path() / "Kestrum";
  std::filesystem::create_directories(install);
  std::ofstream(install / "kestrum-agent.exe") << "exe";
  RecordingEnv rec;
  rec.scm.add("KestrumAgent", ServiceState::Running);
  services::ServiceEnv env = rec.env();
  env.installed_binary = (install / "kestrum-agent.exe").string();
  // The lambda ignores the env it is given and uses env, whose binary path points into the
  // temporary folder.
  Outcome out = run(rec, [&](const services::ServiceEnv&) { return service::uninstall_agent_service(env); });
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.printed, kUninstalled);
  EXPECT_EQ(out.journal, (Strings{"connect 0x1", "open KestrumAgent 0x10024", "query KestrumAgent",
                                  "stop KestrumAgent", "delete KestrumAgent"}));
  EXPECT_EQ(out.events,
            (Strings{"sleep 3000", "tool schtasks /Delete /TN Kestrum-Rollback /F", "sleep 1000"}));
  EXPECT_EQ(out.log, (Strings{"INFO Uninstalling Kestrum Agent...", "INFO Stopping service...", "INFO Deleting service...",
                              "INFO Removing binary: " + env.installed_binary}));
  EXPECT_FALSE(std::filesystem::exists(install)) << "the emptied folder goes too";
  // After the delete, the fake no longer knows the service.
  EXPECT_FALSE(rec.scm.get("KestrumAgent"));
}

// Executables that an install or an update set aside, and the copy of one
// that died before renaming it into place, go with the binary; one still in
// use (here a folder, which cannot be removed as a file can) is named.
TEST(ServiceControl, UninstallRemovesSetAsideCopiesAndNamesThoseInUse) {
  // In this set the binary, its ".old", ".old.1" and timestamped ".old." copies and the id-named
  // ".new" copy go; "kestrum-agent.exe.new", "kestrum-agent.older", "other.old" and the tray
  // program stay.
  TempDir dir;
  const auto install = dir.path() / "Kestrum";
  // A folder under an old copy's name cannot be removed as a file, so it stays and keeps the
  // install folder from being removed.
  std::filesystem::create_directories(install / "kestrum-agent.old.2");
  std::ofstream(install / "kestrum-agent.old.2" / "held") << "x";
  for (const char* name : {"kestrum-agent.exe", "kestrum-agent.old", "kestrum-agent.old.1",
                           "kestrum-agent.old.20261213T120000", "kestrum-agent.exe.0b6f3d5e-2c1a-4e8b-9f00-1a2b3c4d5e6f.new",
                           "kestrum-tray.exe", "kestrum-agent.older", "other.old", "kestrum-agent.exe.new"})
    std::ofstream(install / name) << "exe";
  RecordingEnv rec;
  services::ServiceEnv env = rec.env();
  env.installed_binary = (install / "kestrum-agent.exe").string();
  // No service is registered here, so the manager side takes the not-installed path and only the
  // files matter.
  Outcome out = run(rec, [&](const services::ServiceEnv&) { return service::uninstall_agent_service(env); });
  EXPECT_EQ(out.error, "");
  // The note about a copy in use is printed before the success text, and the command still
  // succeeds.
  EXPECT_EQ(out.printed, "Could not remove " + (install / "kestrum-agent.old.2").string() +
                             " (it may be in use); delete it once nothing runs from it.\n" + std::string(kUninstalled));
  Strings left;
  for (const auto& entry : std::filesystem::directory_iterator(install)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Strings{"kestrum-agent.exe.new", "kestrum-agent.old.2", "kestrum-agent.older", "kestrum-tray.exe",
                           "other.old"}));
}

// Failure heads, printed text and log lines of uninstall, case by case; a binary path that does
// not exist never causes a failure by itself.
TEST(ServiceControl, UninstallOutcomes) {
  struct Case {
    const char* name;
    std::function<void(FakeServiceControl&)> setup;
    std::string error_head;
    std::string printed;
    Strings log;
  };
  const std::vector<Case> cases = {
      {"not installed", [](FakeServiceControl&) {}, "", std::string(kUninstalled),
       {"INFO Uninstalling Kestrum Agent...", "WARN Service was not installed"}},
      // Without administrator rights the service exists but cannot be opened
      // for deletion: a failure, never "not installed".
      {"access denied",
       [](FakeServiceControl& s) {
         s.add("KestrumAgent", ServiceState::Running);
         // Open refused with access denied while the service exists: reported with the
         // administrator message, never as not installed.
         s.fail("open KestrumAgent", 5);
       },
       "Failed to connect to Service Control Manager. Run as Administrator.", "",
       {"INFO Uninstalling Kestrum Agent..."}},
      {"no manager", [](FakeServiceControl& s) { s.fail("connect", 5); },
       "Failed to connect to Service Control Manager. Run as Administrator.", "", {"INFO Uninstalling Kestrum Agent..."}},
      {"delete fails",
       [](FakeServiceControl& s) {
         s.add("KestrumAgent");
         // A failed delete ends uninstall before the binary step, so the success text is not
         // printed.
         s.fail("delete KestrumAgent", 1072);
       },
       "Failed to delete service", "", {"INFO Uninstalling Kestrum Agent...", "INFO Deleting service..."}},
  };
  for (const Case& c : cases) {
    RecordingEnv rec;
    c.setup(rec.scm);
    services::ServiceEnv env = rec.env();
    // A path that does not exist, so removing the binary finds nothing to remove.
    env.installed_binary = "/nonexistent/kestrum-agent.exe";
    Outcome out = run(rec, [&](const services::ServiceEnv&) { return service::uninstall_agent_service(env); });
    EXPECT_EQ(out.error.substr(0, out.error.find(" <- ")), c.error_head) << c.name;
    EXPECT_EQ(out.printed, c.printed) << c.name;
    EXPECT_EQ(out.log, c.log) << c.name;
  }
}

}  // namespace
}  // namespace kestrum::test
