// The data folder under Wine: an install over something planted at the data
// folder's path, and the installed service's start on the folder it made.
// Wine neither enforces owners and access lists nor keeps what is set: every
// file reads back as owned by the prefix's one user (S-1-5-21-0-0-0-1000),
// the account every process runs as there, so every folder and configuration
// counts as the agent's own and a planted folder or configuration of another
// owner shows only on Windows (natively, with another uid). What Wine shows
// is a path that is no real folder: a file planted under the folder's name
// is moved aside and a folder is made in its place.
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "services_harness.h"
#include "wine.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string stand_in() { return (windows_exe().parent_path() / "kestrum-stand-in.exe").string(); }

TEST(WineDataFolder, InstallMovesAPlantedPathAsideAndTheServiceTakesTheFolder) {
  FakeServer server;
  InstalledServicesGuard guard({{"KESTRUM_TEST_TIMINGS", "watchdog_poll_interval=600000"}}, {kInstallDir, kDataDir});
  const std::string config = std::string(kDataDir) + "\\agent.toml";
  write_text(wine_host_path(kDataDir), "planted");

  WineOptions options;
  options.env["NO_COLOR"] = "1";
  const ProcessResult install = run_in_wine({"install", "--api-key", "K1"}, options);
  EXPECT_EQ(install.exit_code, 0) << install.out << install.err;
  std::smatch aside;
  ASSERT_TRUE(std::regex_search(install.out, aside,
                                std::regex(R"( WARN Data folder C:\\ProgramData\\Kestrum is not a folder; moved aside to )"
                                           R"((C:\\ProgramData\\Kestrum\.untrusted-\d{8}T\d{6}Z) and created anew\n)")))
      << install.out;
  const fs::path aside_host = wine_host_path(aside[1].str());
  EXPECT_EQ(read_text(aside_host), "planted");
  fs::remove(aside_host);
  // Written as on a machine without one: the given key, the sample's server,
  // and the service left for the administrator to start.
  const std::string written = read_text(wine_host_path(config));
  EXPECT_NE(written.find("api_key = \"K1\"\n"), std::string::npos) << written;
  EXPECT_NE(install.out.find("** IMPORTANT: Edit C:\\ProgramData\\Kestrum\\agent.toml with your server URL and API key!"),
            std::string::npos)
      << install.out;
  EXPECT_EQ(install.out.find("Failed to protect"), std::string::npos) << install.out;
  EXPECT_EQ(sc_query("KestrumAgent").state, 1);

  // The service's start on the folder (the configuration now names the test
  // server): the folder and the configuration are secured again.
  LogWatch log;
  write_text(wine_host_path(config), "[server]\nurl = \"" + server.ws_url() + "\"\napi_key = \"K1\"\n");
  ASSERT_EQ(run_wine_program({"sc", "start", "KestrumAgent"}).exit_code, 0);
  ASSERT_TRUE(server.wait_for_type("auth", 1, 60s)) << log.text();
  EXPECT_FALSE(log.contains("Failed to protect")) << log.text();

  // What Wine reads back (it keeps none of it); on Windows: O:BA with the
  // protected list D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)
  // on the folder, D:P(A;;FA;;;SY)(A;;FA;;;BA) on agent.toml.
  for (const std::string& path : {std::string(kDataDir), config}) {
    const ProcessResult read_back = run_wine_program({stand_in(), "security", path});
    EXPECT_EQ(read_back.exit_code, 0) << read_back.out;
    EXPECT_EQ(read_back.out.rfind("O:", 0), 0u) << read_back.out;
    std::printf("%s: %s", path.c_str(), read_back.out.c_str());
  }
}

}  // namespace
}  // namespace kestrum::test
