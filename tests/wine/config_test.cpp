// generate-config and status of the Windows build, for real under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/config.h"
#include "wine.h"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;

// Standard output then holds only what the commands print.
WineOptions quiet() {
  WineOptions options;
  options.env["KESTRUM_LOG"] = "off";
  return options;
}

std::string read(const fs::path& path) {
  // Binary mode keeps the bytes exactly as written, so the comparison below also sees line
  // endings; a file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WineConfig, GenerateConfigThenStatus) {
  // The folder is made on the host side so the agent's write to C:\tmp\a.toml has a place to land.
  fs::create_directories(wine_host_path("C:\\tmp"));
  const fs::path host_file = wine_host_path("C:\\tmp\\a.toml");
  {
    // The planted 4096 bytes are longer than the sample, so the exact comparison at the end fails
    // if any tail of the old content survives the write.
    std::ofstream old(host_file);
    old << std::string(4096, '#');  // replaced whole
  }

  const ProcessResult gen = run_in_wine({"generate-config", "-o", "C:\\tmp\\a.toml"}, quiet());
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  EXPECT_EQ(gen.out,
            "Sample configuration written to C:\\tmp\\a.toml\n"
            "\nEdit this file with your server URL and API key, then run:\n"
            "  kestrum-agent --config C:\\tmp\\a.toml run\n");
  // The expected text comes from the config module's own serialization of the sample
  // configuration, so this check follows changes to the sample without editing the test.
  EXPECT_EQ(read(host_file), *agent_config_to_toml(sample_agent_config()));

  const ProcessResult st = run_in_wine({"-c", "C:\\tmp\\a.toml", "status"}, quiet());
  EXPECT_EQ(st.exit_code, 0) << st.err;
  EXPECT_EQ(st.err, "");
  // Backslashes in the path are doubled twice, once for C++ and once for the regex, and the dot is
  // escaped. The URL and the figures depend on the sample and the host, so only their shape is
  // checked, e.g. "  CPU Usage: 12.3%" or "  Disk Used: 45.67 GB".
  const std::regex expected(
      "Kestrum Agent Service Status\n"
      "============================\n"
      "Status: NOT INSTALLED\n"
      "\n"
      "To install: kestrum-agent install\n"
      "\n"
      "Configuration\n"
      "=============\n"
      "Config file: C:\\\\tmp\\\\a\\.toml\n"
      "Server URL: wss://[^\n]+/ws\n"
      "Metrics interval: 60 seconds\n"
      "Watchdog enabled: true\n"
      "\n"
      "Current System Metrics:\n"
      "  CPU Usage: \\d+\\.\\d%\n"
      "  Memory Usage: \\d+\\.\\d%\n"
      "  Memory Used: \\d+\\.\\d\\d GB\n"
      "  Disk Usage: \\d+\\.\\d%\n"
      "  Disk Used: \\d+\\.\\d\\d GB\n");
  EXPECT_TRUE(std::regex_match(st.out, expected)) << st.out;
  // Wine reports the host's real memory and disk.
  EXPECT_EQ(st.out.find("Memory Used: 0.00 GB"), std::string::npos) << st.out;
  EXPECT_EQ(st.out.find("Disk Used: 0.00 GB"), std::string::npos) << st.out;

  // This is reached only when the body gets this far; a failed ASSERT at the generate step returns
  // early and leaves the file behind.
  fs::remove(host_file);
}

TEST(WineConfig, GenerateConfigIntoMissingFolderFailsWithTheSystemError) {
  const ProcessResult r = run_in_wine({"generate-config", "-o", "C:\\no-such-folder\\a.toml"}, quiet());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  // Error 3 is the Windows code for a path that does not exist, carried into the message
  // unchanged.
  EXPECT_NE(r.err.find("(os error 3)\n"), std::string::npos) << r.err;
  // The failed write must not create the missing parent folder.
  EXPECT_FALSE(fs::exists(wine_host_path("C:\\no-such-folder")));
}

TEST(WineConfig, StatusWithoutConfigurationPointsAtTheServiceFile) {
  const ProcessResult r = run_in_wine({"-c", "C:\\tmp\\none.toml", "status"}, quiet());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A missing file is not an error for status: it exits 0, prints the service part, then names
  // both the given path and the service's own configuration location.
  EXPECT_EQ(r.out,
            "Kestrum Agent Service Status\n"
            "============================\n"
            "Status: NOT INSTALLED\n"
            "\nTo install: kestrum-agent install\n"
            "\n"
            "\nConfig file C:\\tmp\\none.toml not found or invalid.\n"
            "Service config location: C:\\ProgramData\\Kestrum\\agent.toml\n");
}

TEST(WineConfig, StatusWithoutAPathNamesTheDefaultFileAsWritten) {
  const ProcessResult r = run_in_wine({"status"}, quiet());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Without -c, the default path is printed verbatim in its Unix form, even on Windows.
  EXPECT_NE(r.out.find("\nConfig file /etc/kestrum/config.toml not found or invalid.\n"), std::string::npos)
      << r.out;
}

// An installed service is shown from the Service Control Manager's view, with
// the fixed install and data locations.
TEST(WineConfig, StatusOfAnInstalledService) {
  // The constructor registers a service named KestrumAgent and the destructor deletes it, so the
  // registration goes however the test ends. The created flag lets the test stop at once if sc
  // failed.
  struct Registration {
    Registration() {
      const ProcessResult r = run_wine_program(
          {"sc", "create", "KestrumAgent", "binPath=", "C:\\windows\\system32\\notepad.exe"});
      created = r.exit_code == 0;
    }
    ~Registration() { run_wine_program({"sc", "delete", "KestrumAgent"}); }
    bool created = false;
  } registration;
  ASSERT_TRUE(registration.created);

  const ProcessResult r = run_in_wine({"-c", "C:\\tmp\\none.toml", "status"}, quiet());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // rfind(..., 0) == 0 checks only the start of the output. The Binary line shows the agent's
  // install path although sc registered notepad.exe, and State is Stopped because the service was
  // never started.
  EXPECT_EQ(r.out.rfind("Kestrum Agent Service Status\n"
                        "============================\n"
                        "Service Name: KestrumAgent\n"
                        "Display Name: Kestrum Agent\n"
                        "State: Stopped\n"
                        "Binary: C:\\Program Files\\Kestrum\\kestrum-agent.exe\n"
                        "Config: C:\\ProgramData\\Kestrum\\agent.toml\n"
                        "\n"
                        "\nConfig file C:\\tmp\\none.toml not found or invalid.\n",
                        0),
            0u)
      << r.out;
}

}  // namespace
}  // namespace kestrum::test
