// The hardware monitor program under Wine, with a stand-in program beside a
// private copy of the agent: an instance left from before is ended, the new
// one started and ended with the agent; without the program's WMI namespace
// the sensors warn and fall back to the thermal zone.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "wine.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(WineHardwareMonitor, EarlierInstanceEndedNewOneStartedAndTerminated) {
  const fs::path dir = wine_host_path("C:\\kestrum-ohw-test");
  fs::remove_all(dir);
  fs::create_directories(dir / "lhm");
  fs::create_directories(dir / "earlier");
  const fs::path helper = windows_exe().parent_path() / "kestrum-child-helper.exe";
  fs::copy_file(windows_exe(), dir / "kestrum-agent.exe");
  fs::copy_file(helper, dir / "lhm" / "LibreHardwareMonitor.exe");
  fs::copy_file(helper, dir / "earlier" / "LibreHardwareMonitor.exe");
  FakeServer server;
  server.set_ack_heartbeats(true);
  std::ofstream(dir / "agent.toml") << "[server]\nurl = \"" << server.ws_url()
                                    << "\"\napi_key = \"k\"\n[metrics]\ninterval_seconds = 10\n";

  auto earlier = start_wine_program({(dir / "earlier" / "LibreHardwareMonitor.exe").string(), "out", "ready\\n",
                                     "sleep", "120000"});
  ASSERT_TRUE(earlier->wait_for_output("ready", 60s));

  WineOptions options;
  options.env["NO_COLOR"] = "1";
  auto agent = start_wine_program({(dir / "kestrum-agent.exe").string(), "-c", "C:\\kestrum-ohw-test\\agent.toml", "run"},
                                  options);
  ASSERT_TRUE(agent->wait_for_output("ohw: LibreHardwareMonitor started (pid ", 60s)) << agent->output_so_far();
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = earlier->try_wait();
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ended) << "the instance from before was ended by its image name";

  ASSERT_TRUE(agent->wait_for_output("lhm: WMI query failed (root\\LibreHardwareMonitor): ", 60s))
      << agent->output_so_far();
  ASSERT_TRUE(server.wait_for_type("metrics", 1, 60s)) << agent->output_so_far();
  const nlohmann::json p = nlohmann::json::parse(server.texts_of_type("metrics")[0].data)["payload"];
  // Wine's thermal zone has no rows: the fallback finds nothing either.
  EXPECT_FALSE(p.contains("temperatures"));
  EXPECT_FALSE(p.contains("cpu_temp_celsius"));

  const ProcessResult result = agent->stop(SIGINT);
  EXPECT_NE(result.out.find("ohw: LibreHardwareMonitor terminated"), std::string::npos) << result.out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrum::test
