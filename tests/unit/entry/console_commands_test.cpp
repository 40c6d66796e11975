/*
 * Tests the console output of the agent. The formatting helpers are checked directly: their
 * rounding, and the exact texts of the generate-config report and the status blocks. The
 * ConsoleCommandRun fixture then runs the built binary as a child process in a temporary
 * directory, with KESTRUM_DATA_DIR inside that directory, logging off and KESTRUM_CONFIG removed,
 * so only the command line can choose the config path. Those tests check the exit code, standard
 * output, standard error and the files left on disk.
 */
#include "entry/console_commands.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <unistd.h>

#include "core/config.h"
#include "subprocess.h"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// format_percent keeps one decimal and format_gibibytes two, both rounding to the nearest value;
// 99.96 becomes 100.0, gaining a digit.
TEST(ConsoleNumbers, RoundToTheNearestValueWithFixedDecimals) {
  struct PercentCase {
    float value;
    const char* text;
  };
  for (const PercentCase& c : std::initializer_list<PercentCase>{
           {0.0f, "0.0"}, {12.34f, "12.3"}, {12.36f, "12.4"}, {99.96f, "100.0"}, {100.0f, "100.0"},
           // The float nearest 0.25 is exactly 0.25: a tie goes to the even digit.
           {0.25f, "0.2"}, {0.35f, "0.3"},
           // Rounded from the 32-bit value (7.0500001...), not from the decimal 7.05.
           {7.05f, "7.1"}}) {
    EXPECT_EQ(format_percent(c.value), c.text) << c.value;
  }
  struct BytesCase {
    std::uint64_t bytes;
    const char* text;
  };
  // kGiB is 1073741824 bytes. ~0ull is 2^64-1 bytes, just under 2^34 GiB, which rounds to
  // 17179869184.00.
  constexpr std::uint64_t kGiB = 1ull << 30;
  for (const BytesCase& c : std::initializer_list<BytesCase>{
           {0, "0.00"},
           {kGiB + kGiB / 2, "1.50"},
           {kGiB, "1.00"},
           {kGiB * 1024 * 3, "3072.00"},  // no thousands separator
           {kGiB / 200, "0.00"},          // 0.005 GiB is just below the tie
           {kGiB / 100 * 3, "0.03"},
           {~0ull, "17179869184.00"}}) {
    EXPECT_EQ(format_gibibytes(c.bytes), c.text) << c.bytes;
  }
}

TEST(ConsoleTexts, GenerateConfigReportNamesThePathTwice) {
  EXPECT_EQ(generate_config_report("agent.toml"),
            "Sample configuration written to agent.toml\n"
            "\nEdit this file with your server URL and API key, then run:\n"
            "  kestrum-agent --config agent.toml run\n");
}

TEST(ConsoleTexts, StatusConfigurationAndMetricsBlocks) {
  // The fields set here show verbatim in the block; a boolean prints as false or true.
  AgentConfig config = sample_agent_config();
  config.server.url = "ws://10.0.0.5:8080/ws";
  config.metrics.interval_seconds = 120;
  config.watchdog.enabled = false;
  EXPECT_EQ(status_config_text("conf/a.toml", config),
            "Configuration\n"
            "=============\n"
            "Config file: conf/a.toml\n"
            "Server URL: ws://10.0.0.5:8080/ws\n"
            "Metrics interval: 120 seconds\n"
            "Watchdog enabled: false\n");

  metrics::MetricsPayload sample;
  sample.cpu_percent = 3.14159f;
  sample.memory_percent = 50.0f;
  // The figure is in units of 2^30 bytes while the label reads GB: 1610612736 bytes prints as 1.50
  // GB.
  sample.memory_used_bytes = (1ull << 30) * 3 / 2;
  // 99.99 rounds up to 100.0, as 99.96 does above.
  sample.disk_percent = 99.99f;
  sample.disk_used_bytes = 0;
  EXPECT_EQ(status_metrics_text(sample),
            "\nCurrent System Metrics:\n"
            "  CPU Usage: 3.1%\n"
            "  Memory Usage: 50.0%\n"
            "  Memory Used: 1.50 GB\n"
            "  Disk Usage: 100.0%\n"
            "  Disk Used: 0.00 GB\n");
}

// The commands as the user runs them, with the log silenced so that standard
// output holds only the report.
class ConsoleCommandRun : public ::testing::Test {
 protected:
  // The data folder is made before each run.
  void SetUp() override { fs::create_directories(dir_ / "data"); }

  test::ProcessResult agent(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KESTRUM_AGENT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ProcessOptions options;
    options.working_dir = dir_.string();
    // Logging off keeps standard output to the report alone, and removing KESTRUM_CONFIG keeps the
    // caller's environment from choosing the config file.
    options.env = {{"KESTRUM_LOG", "off"}, {"KESTRUM_DATA_DIR", (dir_ / "data").string()}};
    options.unset_env = {"KESTRUM_CONFIG"};
    return test::run_process(argv, options);
  }

  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // temp_ is declared before dir_, so it is built first; dir_ refers to the path that temp_ owns
  // for the life of the fixture.
  test::TempDir temp_{"kestrum-console"};
  const fs::path& dir_ = temp_.path();
};

TEST_F(ConsoleCommandRun, GenerateConfigWritesTheSampleAndOverwritesWithoutAsking) {
  {
    // The old file is longer than the sample, so an exact match after the run shows it was
    // truncated, not partly overwritten.
    std::ofstream old(dir_ / "agent.toml");
    old << "old content that is much longer than nothing, so a partial overwrite would show "
        << std::string(2000, 'x');
  }
  const test::ProcessResult r = agent({"generate-config"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, generate_config_report("agent.toml"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read(dir_ / "agent.toml"), *agent_config_to_toml(sample_agent_config()));
  // The write went through a temporary file that is gone now.
  std::size_t entries = 0;
  // Exactly two entries, agent.toml and data, means no temporary file was left behind.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2u) << "agent.toml and data/ only";
}

TEST_F(ConsoleCommandRun, GenerateConfigFailuresPrintOnlyTheSystemError) {
  struct Case {
    std::string output;
    std::string error;
  };
  fs::create_directories(dir_ / "a-directory");
  // Only the system's message and its errno (2 for a missing directory, 21 for a directory) reach
  // standard error, with exit code 1 and nothing on standard output.
  const Case cases[] = {
      {"missing/agent.toml", "Error: No such file or directory (os error 2)\n"},
      {"a-directory", "Error: Is a directory (os error 21)\n"},
  };
  for (const Case& c : cases) {
    const test::ProcessResult r = agent({"generate-config", "-o", c.output});
    EXPECT_EQ(r.exit_code, 1) << c.output;
    EXPECT_EQ(r.out, "") << c.output;
    EXPECT_EQ(r.err, c.error) << c.output;
  }
  // A failed write leaves the named directory empty and in place.
  EXPECT_TRUE(fs::is_directory(dir_ / "a-directory"));
  EXPECT_TRUE(fs::is_empty(dir_ / "a-directory"));
}

TEST_F(ConsoleCommandRun, StatusWithoutServiceOrFile) {
  // A missing config file is not an error for status: it still exits 0, prints the path as given,
  // and points to the config location inside the data folder.
  const test::ProcessResult r = agent({"-c", "nowhere.toml", "status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Kestrum Agent Service Status\n"
            "============================\n"
            "Status: NOT INSTALLED\n"
            "\nTo install: kestrum-agent install\n"
            "\n"
            "\nConfig file nowhere.toml not found or invalid.\n"
            "Service config location: " +
                (dir_ / "data" / "agent.toml").string() + "\n");
}

TEST_F(ConsoleCommandRun, StatusShowsAnInvalidFileAsNotFound) {
  // A metrics interval of 9 seconds makes the file invalid, which status reports the same way as a
  // missing file, and it then prints no metrics block.
  AgentConfig config = sample_agent_config();
  config.metrics.interval_seconds = 9;
  std::ofstream(dir_ / "short.toml") << *agent_config_to_toml(config);
  const test::ProcessResult r = agent({"-c", "short.toml", "status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nConfig file short.toml not found or invalid.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Current System Metrics"), std::string::npos) << r.out;
}

TEST_F(ConsoleCommandRun, StatusShowsConfigurationAndAFreshSample) {
  // generate-config runs first so status reads the sample. The head is compared exactly, and the
  // metrics, which change from run to run, only by their format.
  ASSERT_EQ(agent({"generate-config", "-o", "agent.toml"}).exit_code, 0);
  const test::ProcessResult r = agent({"--config", "agent.toml", "status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string expected_head =
      "Kestrum Agent Service Status\n"
      "============================\n"
      "Status: NOT INSTALLED\n"
      "\nTo install: kestrum-agent install\n"
      "\n" +
      status_config_text("agent.toml", sample_agent_config());
  ASSERT_EQ(r.out.substr(0, expected_head.size()), expected_head) << r.out;
  // Each percentage needs one decimal and each size two, as the formatting helpers produce.
  const std::regex metrics(
      "\nCurrent System Metrics:\n"
      "  CPU Usage: \\d+\\.\\d%\n"
      "  Memory Usage: \\d+\\.\\d%\n"
      "  Memory Used: \\d+\\.\\d\\d GB\n"
      "  Disk Usage: \\d+\\.\\d%\n"
      "  Disk Used: \\d+\\.\\d\\d GB\n");
  EXPECT_TRUE(std::regex_match(r.out.substr(expected_head.size()), metrics)) << r.out;
}

}  // namespace
}  // namespace kestrum
