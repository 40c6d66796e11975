// The process entry of the Windows build, for real under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/timefmt.h"
#include "wine.h"

namespace kestrum::test {
namespace {

TEST(WineEntry, VersionPrintsNameAndVersion) {
  const ProcessResult r = run_in_wine({"--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("kestrum-agent 0.6.27\n"), std::string::npos) << r.out;
}

TEST(WineEntry, UnknownOptionExitsTwoWithUsage) {
  const ProcessResult r = run_in_wine({"--bogus"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("Usage: kestrum-agent"), std::string::npos) << r.err;
}

TEST(WineEntry, ServiceFromConsoleFailsWithTheDispatcherError) {
  const ProcessResult r = run_in_wine({"service"});
  EXPECT_EQ(r.exit_code, 1);
  // One system cause, indented by four spaces, carrying the system's code.
  const std::string head = "Error: Failed to start service dispatcher\n\nCaused by:\n    ";
  ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  const std::string cause = r.err.substr(head.size());
  EXPECT_NE(cause.find("(os error 1063)\n"), std::string::npos) << cause;
  EXPECT_EQ(cause.find('\n'), cause.size() - 1) << "exactly one cause line: " << cause;
}

// A command that only reads leaves no folder behind; the service (even one
// started from a console) makes it and writes today's log file there.
TEST(WineEntry, OnlyACommandThatWritesThereMakesTheDataFolderAndItsLog) {
  const std::filesystem::path folder = wine_host_path("C:\\ProgramData\\Kestrum");
  std::filesystem::remove_all(folder);
  ASSERT_EQ(run_in_wine({"--version"}).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(folder));

  const std::string date = utc_date(std::chrono::system_clock::now());
  const std::filesystem::path log = folder / ("agent.log." + date);
  ASSERT_EQ(run_in_wine({"service"}).exit_code, 1);
  // A run just before midnight UTC may write yesterday's file.
  const std::filesystem::path alt = folder / ("agent.log." + utc_date(std::chrono::system_clock::now()));
  ASSERT_TRUE(std::filesystem::exists(log) || std::filesystem::exists(alt));
  std::ifstream in(std::filesystem::exists(log) ? log : alt);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(" INFO kestrum_agent::logging: agent file logging initialized log_dir=C:\\ProgramData\\Kestrum\n"),
            std::string::npos)
      << text.str();
  EXPECT_EQ(text.str().find('\x1b'), std::string::npos) << "no colour codes in the file";
}

}  // namespace
}  // namespace kestrum::test
