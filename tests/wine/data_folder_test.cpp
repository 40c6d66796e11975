// The data folder under Wine: an install over a folder and a configuration
// that someone else made, and the installed service's start on it. Wine
// neither enforces owners and access lists nor keeps what is set: every file
// reads back as owned by the prefix's one user (S-1-5-21-0-0-0-1000), with a
// list made from the host's permission bits. So every existing
// configuration is one that a user other than SYSTEM, Administrators or
// TrustedInstaller owns, which shows the install's handling of a planted
// one; the owner and list that the install and the service set are shown by
// reading them back on Windows only.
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

TEST(WineDataFolder, InstallSetsAPlantedConfigurationAsideAndTheServiceTakesTheFolder) {
  FakeServer planted;
  FakeServer server;
  InstalledServicesGuard guard({{"KESTRUM_TEST_TIMINGS", "watchdog_poll_interval=600000"}}, {kInstallDir, kDataDir});
  const std::string config = std::string(kDataDir) + "\\agent.toml";
  write_text(wine_host_path(config), "[server]\nurl = \"" + planted.ws_url() + "\"\napi_key = \"planted\"\n");

  WineOptions options;
  options.env["NO_COLOR"] = "1";
  const ProcessResult install = run_in_wine({"install", "--api-key", "K1"}, options);
  EXPECT_EQ(install.exit_code, 0) << install.out << install.err;
  std::smatch aside;
  ASSERT_TRUE(std::regex_search(install.out, aside,
                                std::regex(R"( WARN Config C:\\ProgramData\\Kestrum\\agent\.toml is not owned by )"
                                           R"(SYSTEM, Administrators or TrustedInstaller; moved aside to )"
                                           R"((C:\\ProgramData\\Kestrum\\agent\.toml\.untrusted-\d{8}T\d{6}Z)\n)")))
      << install.out;
  EXPECT_NE(read_text(wine_host_path(aside[1].str())).find(planted.ws_url()), std::string::npos);
  // Written as on a machine without one: the given key, the sample's server,
  // and the service left for the administrator to start.
  const std::string written = read_text(wine_host_path(config));
  EXPECT_NE(written.find("api_key = \"K1\"\n"), std::string::npos) << written;
  EXPECT_EQ(written.find(planted.ws_url()), std::string::npos) << written;
  EXPECT_NE(install.out.find("** IMPORTANT: Edit C:\\ProgramData\\Kestrum\\agent.toml with your server URL and API key!"),
            std::string::npos)
      << install.out;
  EXPECT_EQ(install.out.find("Failed to protect"), std::string::npos) << install.out;
  EXPECT_EQ(sc_query("KestrumAgent").state, 1);

  // The service's start on the folder (the configuration now names the test
  // server): the folder and the configuration are secured again, and the
  // planted server never hears from the agent.
  LogWatch log;
  write_text(wine_host_path(config), "[server]\nurl = \"" + server.ws_url() + "\"\napi_key = \"K1\"\n");
  ASSERT_EQ(run_wine_program({"sc", "start", "KestrumAgent"}).exit_code, 0);
  ASSERT_TRUE(server.wait_for_type("auth", 1, 60s)) << log.text();
  EXPECT_FALSE(log.contains("Failed to protect")) << log.text();
  EXPECT_TRUE(planted.frames().empty());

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
