// The system tools the agent runs for itself: taken from the system folder
// (here the test build's stand-ins), answered when the tool itself has
// ended, and never waited on past their bound.
#include "core/agent_services.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "actions/stand_ins.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;

class SystemTools : public ::testing::Test {
 protected:
  SystemTools() : tools_("kestrum-tools"), seam_("KESTRUM_TEST_SYSTEM_TOOLS", tools_.path().string()) {}

  void tool(const std::string& name, const std::string& body) {
    const std::filesystem::path p = tools_.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }

  TempDir tools_;
  ScopedEnv seam_;
};

TEST_F(SystemTools, TheToolsOwnExitIsTheAnswer) {
  // A tool that leaves a process behind holding its outputs (as Wine's
  // schtasks leaves a desktop process) answers all the same.
  const std::filesystem::path group = tools_.path() / "group";
  tool("schtasks", "echo $$ > '" + group.string() + "'; sleep 60 & echo $1; exit 4");
  // Waiting for the leftover would end at the bound, without an exit code.
  EXPECT_EQ(services::run_system_tool("schtasks", {"/Delete"}, 120s), std::optional<int>(4));
  ::kill(-std::stoi(read_text_file(group)), SIGKILL);
}

TEST_F(SystemTools, AToolPastItsBoundIsEnded) {
  const std::filesystem::path beat = tools_.path() / "beat";
  tool("sc", heartbeat_command(beat) + " sleep 60");
  EXPECT_EQ(services::run_system_tool("sc", {"stop", "KestrumAgent"}, 300ms), std::nullopt);
  EXPECT_TRUE(heartbeat_stopped(beat)) << "the tool's tree was ended at its bound";
  EXPECT_EQ(services::run_system_tool("kestrum-no-such-tool", {}, 300ms), std::nullopt);
}

}  // namespace
}  // namespace kestrum::test
