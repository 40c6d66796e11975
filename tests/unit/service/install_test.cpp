/*
 * Tests service::install_service and service::place_binary against a Machine, which is a temporary
 * directory tree plus a RecordingEnv that records printed text, tool and sleep events, and every
 * service-manager call in order. Each case builds a fresh Machine, sets its trailer, stdin line or
 * existing config, and calls install_service with InstallOptions and m.env(). It then compares the
 * printed summary, the written config, the service states and the recorded journals with exact
 * expectations. The tests cover the happy path, the choice of site code and address, moving aside
 * configs owned by untrusted accounts, failures that must leave the machine untouched, legacy
 * cleanup, and copying the binary.
 */
#include "service/install.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "log_capture.h"
#include "service_env.h"
#include "temp_dir.h"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Passed as the env's default_server_url. It is the expected address whenever a trailer or a
// prompted code is used without --server-url, even if an existing config names another server.
constexpr const char* kDefaultUrl = "wss://rmm.example.test/ws";

// Reads a whole file as text, so a test can compare it with an expected string or search it for a
// planted URL.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One simulated machine per test case. The download executable lives outside the install folder,
// so the install must actually copy it. The trailer and stdin_line fields are read lazily by the
// env callbacks, so they can be set after construction.
struct Machine {
  TempDir dir;
  RecordingEnv rec;
  // Written as "new agent" by the constructor, so the installed copy can be checked byte for byte.
  fs::path exe = dir.path() / "download" / "kestrum-agent.exe";
  fs::path install_dir = dir.path() / "Program Files" / "Kestrum";
  fs::path config_dir = dir.path() / "ProgramData" / "Kestrum";
  std::optional<std::string> trailer;
  std::optional<std::string> stdin_line;  // nothing: end of input

  Machine() {
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "new agent";
  }

  // The callbacks capture this and read trailer and stdin_line at call time, so the Machine must
  // outlive the returned env. installed_binary is placed inside install_dir so the copy target and
  // the service command line agree.
  service::InstallEnv env() {
    service::InstallEnv e;
    e.service = rec.env();
    e.service.installed_binary = (install_dir / "kestrum-agent.exe").string();
    e.install_dir = install_dir;
    e.config_dir = config_dir;
    e.embedded_site_code = [this] { return trailer; };
    e.current_exe = [this] { return std::optional<fs::path>(exe); };
    // An unset stdin_line reads as an empty line, so both end-of-input and a blank answer reach
    // the install as no site code.
    e.read_line = [this]() -> Result<std::string> { return stdin_line.value_or(""); };
    e.default_server_url = kDefaultUrl;
    return e;
  }

  // Starts from the sample config and sets interval_seconds to 120, so a test can tell whether the
  // install kept the other keys when it rewrote the URL or the key.
  void write_config(const std::string& url, const std::string& key) {
    fs::create_directories(config_dir);
    AgentConfig c = sample_agent_config();
    c.server.url = url;
    c.server.api_key = key;
    c.metrics.interval_seconds = 120;
    std::ofstream(config_dir / "agent.toml") << *agent_config_to_toml(c);
  }

  // Dereferences the parse result, so it is only called after a successful install has left a
  // parseable agent.toml.
  AgentConfig config() const { return *parse_agent_config_toml(read(config_dir / "agent.toml")); }

  // Replaces the machine's own paths in printed text by fixed names.
  std::string normalized(std::string text) const {
    // Example: with install_dir /tmp/x/Program Files/Kestrum, the text "Binary: /tmp/x/Program
    // Files/Kestrum/kestrum-agent.exe" becomes "Binary: <BIN>", which lets the expected output be
    // written without knowing the temp path.
    for (const auto& [from, to] : {std::pair{(install_dir / "kestrum-agent.exe").string(), std::string("<BIN>")},
                                   std::pair{(config_dir / "agent.toml").string(), std::string("<CFG>")}}) {
      // Searches again from the start after each replacement, so every occurrence is replaced.
      // This terminates because the replacement text never contains the path.
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, from.size(), to);
    }
    return text;
  }
};

// The first block printed on every successful install, whether or not the service was started.
constexpr std::string_view kSummaryHead =
    "\n** Kestrum Agent installed successfully!\n"
    "\nInstalled files:\n"
    "  Binary: <BIN>\n"
    "  Config: <CFG>\n";
// Appended only when the agent service was started. DecisionTable uses it for the cases whose
// started flag is true.
constexpr std::string_view kStarted =
    "\nStarting service...\n"
    "** Service started successfully\n"
    "Check status: kestrum-agent status\n"
    "** Service started successfully!\n";
// The last block of every successful summary, including the not-started one.
constexpr std::string_view kUseful =
    "\nUseful commands:\n"
    "  Status: kestrum-agent status\n"
    "  Stop:   kestrum-agent stop\n"
    "  Start:  kestrum-agent start\n";

TEST(Install, TrailerOnACleanMachineInstallsAndStartsEverything) {
  Machine m;
  // A trailer is set and api_key is also given, so a stored key of SITE-TRAILER shows the trailer
  // wins over --api-key.
  m.trailer = "SITE-TRAILER";
  LogCapture capture;
  const Status status =
      service::install_service({.server_url = std::nullopt, .api_key = "ignored", .skip_legacy_check = false}, m.env());
  capture.finish();
  ASSERT_TRUE(status) << status.error().report();

  EXPECT_EQ(m.normalized(m.rec.printed), std::string(kSummaryHead) + std::string(kStarted) + std::string(kUseful));
  EXPECT_EQ(read(m.install_dir / "kestrum-agent.exe"), "new agent");
  EXPECT_EQ(m.config().server.url, kDefaultUrl);
  EXPECT_EQ(m.config().server.api_key, "SITE-TRAILER");

  const std::string bin = (m.install_dir / "kestrum-agent.exe").string();
  // The order is part of the contract. Both legacy names are opened first, then the agent service
  // is created and described. The watchdog is created and started next, and the agent is started
  // and queried last.
  EXPECT_EQ(m.rec.scm.journal(),
            (Strings{"connect 0x1", "open Kestrum-Agent 0x10024", "open kestrum-agent 0x10024", "connect 0x3",
                     "open KestrumAgent 0x10024",
                     "create KestrumAgent 0x12 [\"" + bin + "\" service] \"Kestrum Agent\"",
                     "describe KestrumAgent \"Kestrum Agent - Remote Monitoring and Management service\"",
                     "open KestrumWatchdog 0x4",
                     "create KestrumWatchdog 0x12 [\"" + bin + "\" watchdog] \"Kestrum Watchdog\"",
                     "describe KestrumWatchdog \"Kestrum Watchdog - monitors and auto-restarts the Kestrum Agent service\"",
                     "start KestrumWatchdog", "connect 0x1", "open KestrumAgent 0x14", "start KestrumAgent",
                     "query KestrumAgent"}));
  // Registry queries for the two legacy names come before the recovery settings for both services.
  // The final sleep 2000 comes after the watchdog start.
  EXPECT_EQ(m.rec.events,
            (Strings{"tool reg query HKLM\\SYSTEM\\CurrentControlSet\\Services\\Kestrum-Agent\\Parameters",
                     "tool reg query HKLM\\SYSTEM\\CurrentControlSet\\Services\\kestrum-agent\\Parameters",
                     "tool sc failure KestrumAgent reset=86400 actions=restart/10000/restart/10000/restart/10000",
                     "tool sc failure KestrumWatchdog reset=86400 actions=restart/10000/restart/10000/restart/10000",
                     "sleep 2000"}));
  // Every handle opened on the recorded service manager was closed again.
  EXPECT_EQ(m.rec.scm.open_handles(), 0);
  EXPECT_TRUE(capture.has("kestrum_agent", "INFO", "Using embedded site code for installation"));
  EXPECT_EQ(capture.of("kestrum_agent::service::windows"),
            (Strings{"INFO Installing Kestrum Agent as Windows service...",
                     "INFO Checking for legacy service installations...", "INFO Creating directories...",
                     "INFO Copying binary to: " + bin, "INFO Creating config: " + (m.config_dir / "agent.toml").string(),
                     "INFO Creating service with path: \"" + bin + "\" service", "INFO Configuring recovery options...",
                     "INFO Checking for watchdog service...", "INFO Installing watchdog service: KestrumWatchdog",
                     "INFO Watchdog service installed and started", "INFO Starting Kestrum Agent service..."}));
}

// Which site code, which address, and whether the service is started.
TEST(Install, DecisionTable) {
  // The first fields are the inputs (trailer, --api-key, --server-url, stdin, existing config).
  // The fields from url onward are the expected stored URL and key, whether the agent ends
  // Running, and the prompt that must open the printed text.
  struct Case {
    const char* name;
    std::optional<std::string> trailer;
    std::optional<std::string> api_key;
    std::optional<std::string> server_url;
    std::optional<std::string> stdin_line;
    std::optional<std::pair<std::string, std::string>> existing;  // url, key
    std::string url;
    std::string key;
    bool started;
    std::string prompt;
  };
  const std::vector<Case> cases = {
      {"trailer wins over --api-key", "T1", "K1", std::nullopt, std::nullopt, std::nullopt, kDefaultUrl, "T1", true, ""},
      {"trailer with --server-url", "T1", std::nullopt, "wss://mine/ws", std::nullopt, std::nullopt, "wss://mine/ws", "T1",
       true, ""},
      {"--api-key alone, no config: sample to edit", std::nullopt, "K1", std::nullopt, std::nullopt, std::nullopt,
       sample_agent_config().server.url, "K1", false, ""},
      {"--api-key alone, config present: only the key changes", std::nullopt, "K1", std::nullopt, std::nullopt,
       std::pair{std::string("wss://old/ws"), std::string("old")}, "wss://old/ws", "K1", true, ""},
      {"--api-key and --server-url", std::nullopt, "K1", "ws://10.0.0.5:8080/ws", std::nullopt,
       std::pair{std::string("wss://old/ws"), std::string("old")}, "ws://10.0.0.5:8080/ws", "K1", true, ""},
      {"prompt, config names another server", std::nullopt, std::nullopt, std::nullopt, "  P1 \t",
       std::pair{std::string("wss://old/ws"), std::string("old")}, kDefaultUrl, "P1", true, "Enter site code: "},
  };
  for (const Case& c : cases) {
    Machine m;
    m.trailer = c.trailer;
    m.stdin_line = c.stdin_line;
    // The existing config is written before the install, so the install must read it and keep its
    // other keys.
    if (c.existing) m.write_config(c.existing->first, c.existing->second);
    const Status status = service::install_service(
        {.server_url = c.server_url, .api_key = c.api_key, .skip_legacy_check = true}, m.env());
    ASSERT_TRUE(status) << c.name << ": " << status.error().report();
    EXPECT_EQ(m.config().server.url, c.url) << c.name;
    EXPECT_EQ(m.config().server.api_key, c.key) << c.name;
    // The 120 set by write_config is still present, so only the server URL and key were rewritten.
    if (c.existing) EXPECT_EQ(m.config().metrics.interval_seconds, 120u) << c.name << ": other keys keep their values";
    EXPECT_EQ(m.rec.scm.get("KestrumAgent")->status.state,
              c.started ? platform::ServiceState::Running : platform::ServiceState::Stopped)
        << c.name;
    const std::string printed = m.normalized(m.rec.printed);
    // An empty prompt always matches this prefix check. For the prompt case, the prompt must come
    // before the summary.
    EXPECT_EQ(printed.substr(0, c.prompt.size()), c.prompt) << c.name;
    if (c.started) {
      EXPECT_EQ(printed, c.prompt + std::string(kSummaryHead) + std::string(kStarted) + std::string(kUseful)) << c.name;
    } else {
      // When nothing started, the summary asks the user to edit the config and start the service
      // by hand, instead of printing kStarted.
      EXPECT_EQ(printed, std::string(kSummaryHead) +
                             "\n** IMPORTANT: Edit <CFG> with your server URL and API key!\n"
                             "\nNext steps:\n"
                             "  1. Edit <CFG> with your server URL and API key\n"
                             "  2. Start the service:\n"
                             "       kestrum-agent start\n"
                             "     Or: sc start KestrumAgent\n" +
                             std::string(kUseful))
          << c.name;
    }
  }
}

// A configuration that a standard user could have written (he owns it, or
// the folder it lies in, or the folder is his link) would send the SYSTEM
// service to his server: the file, or the whole folder, is moved aside and
// the install goes on as on a machine without one. The stand-in trusts root
// and treats a symbolic link as Windows treats a junction; handing a file to
// another user needs root.
TEST(Install, ConfigurationOfAnUntrustedOwnerIsMovedAsideAndWrittenAnew) {
  // lchown to another account needs root, so without root the test is skipped rather than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  // lchown changes the path itself, not a link target, so in the link case it marks the link's
  // target folder and file directly.
  const auto owned_by_other = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0); };
  enum class Aside { File, Folder };
  struct Case {
    const char* name;
    std::function<void(Machine&)> plant;
    Aside aside;
  };
  // Three ways the config can be foreign: only the file, the whole folder, or a folder that is a
  // symbolic link to a folder of another account.
  const std::vector<Case> cases = {
      {"planted file", [&](Machine& m) { owned_by_other(m.config_dir / "agent.toml"); }, Aside::File},
      {"planted folder", [&](Machine& m) { owned_by_other(m.config_dir); }, Aside::Folder},
      {"the folder a link to a folder of another user",
       [&](Machine& m) {
         // The real config folder is moved away and replaced by a link to it, so the data path
         // resolves into the foreign folder.
         const fs::path users = m.dir.path() / "users-own";
         fs::rename(m.config_dir, users);
         fs::create_directory_symlink(users, m.config_dir);
         owned_by_other(users);
         owned_by_other(users / "agent.toml");
       },
       Aside::Folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.write_config("wss://planted/ws", "old");
    c.plant(m);
    // This folder exists only after the link case's plant step. The check further down uses its
    // presence.
    const fs::path users = m.dir.path() / "users-own";
    LogCapture capture;
    // With only --api-key, the result must match the no-config case of DecisionTable: the sample
    // URL, key K1 and a stopped service.
    const Status status = service::install_service({.api_key = "K1", .skip_legacy_check = true}, m.env());
    capture.finish();
    ASSERT_TRUE(status) << status.error().report();

    // As on a clean machine: the sample's server, to be edited; not started.
    EXPECT_EQ(m.config().server.url, sample_agent_config().server.url);
    EXPECT_EQ(m.config().server.api_key, "K1");
    EXPECT_EQ(m.rec.scm.get("KestrumAgent")->status.state, platform::ServiceState::Stopped);
    // A file is moved aside next to itself inside the config folder. A folder is moved aside
    // inside its parent, with a prefix based on the folder name.
    const fs::path holder = c.aside == Aside::File ? m.config_dir : m.config_dir.parent_path();
    const std::string prefix = c.aside == Aside::File ? "agent.toml.untrusted-" : "Kestrum.untrusted-";
    std::vector<fs::path> aside;
    for (const fs::directory_entry& e : fs::directory_iterator(holder))
      if (e.path().filename().string().rfind(prefix, 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    // Only the length is checked. The suffix after the prefix must be as long as the
    // timestamp-shaped template string.
    EXPECT_EQ(aside[0].filename().string().size(), prefix.size() + std::string("20261213T070102Z").size());
    // The moved content must still hold the planted URL, so nothing was overwritten in place.
    const fs::path old_config = c.aside == Aside::File ? aside[0] : aside[0] / "agent.toml";
    EXPECT_NE(read(old_config).find("wss://planted/ws"), std::string::npos);
    if (c.aside == Aside::File)
      EXPECT_TRUE(capture.has("kestrum_agent::service::windows", "WARN",
                              "Config " + (m.config_dir / "agent.toml").string() +
                                  " is not owned by SYSTEM, Administrators, TrustedInstaller or this process's "
                                  "account; moved aside to " +
                                  aside[0].string()));
    else
      EXPECT_TRUE(capture.contains("Data folder " + m.config_dir.string() + " is ")) << "the move is logged";
    // Only the link case gets here, and the foreign folder must still hold just its own file.
    if (fs::exists(users)) {
      // Nothing was written where the link led: its one file is the user's.
      EXPECT_EQ(std::distance(fs::directory_iterator(users), fs::directory_iterator()), 1);
      EXPECT_NE(read(users / "agent.toml").find("wss://planted/ws"), std::string::npos);
    }
    // The new folder is root's, with its list's stand-in bits; the key's
    // file for its owner alone.
    struct stat st {};
    // lstat does not follow links, so a link left at the config path would fail the directory and
    // owner checks.
    ASSERT_EQ(::lstat(m.config_dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(fs::status(m.config_dir).permissions(), fs::perms(0755));
    // The new config, which holds the key, must have mode 0600.
    EXPECT_EQ(fs::status(m.config_dir / "agent.toml").permissions(), fs::perms(0600));
  }
}

// Each failure path below is checked for what it must not touch, as well as for its message.
TEST(Install, FailuresStopWhereTheyHappen) {
  // Blank or missing input: nothing on the machine is touched.
  for (std::optional<std::string> input : {std::optional<std::string>("   "), std::optional<std::string>()}) {
    Machine m;
    m.stdin_line = input;
    const Status status = service::install_service({}, m.env());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "No site code provided. Pass --api-key <SITE_CODE> or enter it when prompted.");
    // The error is raised before any service-manager call is made.
    EXPECT_TRUE(m.rec.scm.journal().empty());
    EXPECT_FALSE(fs::exists(m.install_dir));
  }

  // A configuration the service could not run with fails the install before
  // anything changes: the old service stays, nothing is copied or written.
  struct Refused {
    const char* what;
    std::optional<std::string> existing;  // agent.toml before
    service::InstallOptions options;
    std::string message;
  };
  // Each refused input is caught before any change: an unparsable existing file, a non-WebSocket
  // URL, and an empty key.
  const std::vector<Refused> refused = {
      {"an existing file that does not parse", "[server\nurl=", {.api_key = "K"}, "Failed to parse existing config"},
      {"an http URL", std::nullopt, {.server_url = "http://127.0.0.1:1/ws", .api_key = "K"},
       "Server URL must start with ws:// or wss://"},
      {"an empty key", std::nullopt, {.api_key = ""}, "API key cannot be empty"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    Machine m;
    // An already running agent service lets the test check that a refused install neither stopped
    // nor replaced it.
    m.rec.scm.add("KestrumAgent", platform::ServiceState::Running);
    if (r.existing) {
      fs::create_directories(m.config_dir);
      std::ofstream(m.config_dir / "agent.toml") << *r.existing;
    }
    service::InstallOptions options = r.options;
    // The legacy check is skipped here, so the journal stays empty and can be compared with no
    // calls at all.
    options.skip_legacy_check = true;
    const Status status = service::install_service(options, m.env());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), r.message);
    EXPECT_EQ(m.rec.scm.journal(), Strings{}) << "no service was touched";
    EXPECT_EQ(m.rec.scm.get("KestrumAgent")->status.state, platform::ServiceState::Running);
    EXPECT_FALSE(fs::exists(m.install_dir));
    // The existing file must be byte-identical afterwards, or, if there was none, the config
    // folder must not have been created.
    if (r.existing)
      EXPECT_EQ(read(m.config_dir / "agent.toml"), *r.existing);
    else
      EXPECT_FALSE(fs::exists(m.config_dir));
  }

  // A failed start is reported in the summary and is not an error.
  Machine refusing;
  // A start failure with error code 1053 is injected. The install still returns success and
  // reports the failure in the printed text.
  refusing.rec.scm.fail("start KestrumAgent", 1053);
  ASSERT_TRUE(service::install_service({.server_url = "wss://s/ws", .api_key = "K"}, refusing.env()));
  EXPECT_NE(refusing.rec.printed.find("** Failed to start service: Failed to start service. Start manually with:\n"
                                      "       kestrum-agent start\n"),
            std::string::npos)
      << refusing.rec.printed;

  Machine no_admin;
  // When the connect call fails with code 5, the install returns an error that tells the user to
  // run as Administrator.
  no_admin.rec.scm.fail("connect", 5);
  const Status denied = service::install_service({.api_key = "K"}, no_admin.env());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "Failed to connect to Service Control Manager. Run as Administrator.");
}

TEST(Install, LegacyServicesAndWrapperKeysAreRemoved) {
  Machine m;
  m.rec.scm.add("Kestrum-Agent", platform::ServiceState::Running);
  // An exit code of 0 for this query makes the lowercase name's Parameters key look present, so a
  // reg delete /f for it is expected.
  m.rec.tool_exit["reg query HKLM\\SYSTEM\\CurrentControlSet\\Services\\kestrum-agent\\Parameters"] = 0;
  LogCapture capture;
  ASSERT_TRUE(service::install_service({.server_url = "wss://s/ws", .api_key = "K"}, m.env()));
  capture.finish();
  // The running legacy service under the hyphenated name was removed from the service manager.
  EXPECT_FALSE(m.rec.scm.get("Kestrum-Agent"));
  // The 41 characters are exactly the removal line including its newline, so the removal is the
  // first thing printed.
  EXPECT_EQ(m.rec.printed.substr(0, 41), "** Removed legacy service: Kestrum-Agent\n");
  // Only the first four events are compared. Stopping the legacy service is followed by a sleep
  // 3000 before the registry queries.
  const Strings events(m.rec.events.begin(), m.rec.events.begin() + 4);
  EXPECT_EQ(events, (Strings{"sleep 3000", "tool reg query HKLM\\SYSTEM\\CurrentControlSet\\Services\\Kestrum-Agent\\Parameters",
                             "tool reg query HKLM\\SYSTEM\\CurrentControlSet\\Services\\kestrum-agent\\Parameters",
                             "tool reg delete HKLM\\SYSTEM\\CurrentControlSet\\Services\\kestrum-agent\\Parameters /f"}));
  EXPECT_TRUE(capture.has("kestrum_agent::service::windows", "INFO", "Found legacy service 'Kestrum-Agent', removing..."));
  EXPECT_TRUE(capture.has("kestrum_agent::service::windows", "INFO", "Stopping legacy service..."));
  EXPECT_TRUE(
      capture.has("kestrum_agent::service::windows", "INFO", "Found NSSM registry keys for 'kestrum-agent', cleaning up..."));
}

// place_binary's result tests false when the copy succeeded or was not needed, and true when the
// source could not be read.
TEST(Install, BinaryPlacement) {
  TempDir dir;
  const fs::path from = dir.path() / "a.exe";
  const fs::path to = dir.path() / "b" / "kestrum-agent.exe";
  fs::create_directories(to.parent_path());
  std::ofstream(from) << "new";
  std::ofstream(to) << "old";
  // An existing installed file is replaced with the new content.
  EXPECT_FALSE(service::place_binary(from, to));
  EXPECT_EQ(read(to), "new");
  // Running from the installed copy: nothing to do.
  EXPECT_FALSE(service::place_binary(to, to));
  EXPECT_EQ(read(to), "new");
  // A source that cannot be read leaves the installed executable as it was.
  EXPECT_TRUE(service::place_binary(dir.path() / "gone.exe", to));
  EXPECT_EQ(read(to), "new");
  // The target folder still holds only the executable, with no leftover partial or temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(to.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kestrum::test
