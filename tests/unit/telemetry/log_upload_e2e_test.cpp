// The agent binary's log upload on the server's request against the fake
// server: agent.log sent, then replaced by a longer file of other lines
// (as a restore or a copy over it leaves it) and sent again whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fake_server.h"
#include "platform/timefmt.h"
#include "session_fixture.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Lines of the daily file's layout, one a second from `first` on.
std::vector<std::string> log_lines(std::string_view stem, int count, std::chrono::system_clock::time_point first) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back(fmt::format("{}  INFO kestrum_agent: {} line {} of {}", utc_timestamp_micros(first + i * 1s), stem,
                              i, count));
  return out;
}

void write_lines(const fs::path& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::binary);
  for (const std::string& line : lines) out << line << '\n';
}

// Whether every one of `lines` arrived in some log_upload message.
bool all_arrived(const std::vector<ReceivedFrame>& frames, const std::vector<std::string>& lines) {
  std::set<std::string> sent;
  for (const ReceivedFrame& f : frames) {
    if (f.kind != FrameKind::Text || FakeServer::type_of(f.data) != "log_upload") continue;
    const nlohmann::json upload = json_of(f);
    for (const nlohmann::json& line : upload["payload"]["lines"]) sent.insert(line["raw_line"].get<std::string>());
  }
  for (const std::string& line : lines)
    if (!sent.contains(line)) return false;
  return true;
}

TEST(LogUploadBinary, AReplacedAgentLogIsSentWholeOnTheNextRequest) {
  FakeServer server;
  server.set_ack_heartbeats(true);
  TempDir dir("kestrum-log-upload-e2e");
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  const auto now = std::chrono::system_clock::now();
  const std::vector<std::string> first = log_lines("first", 6, now - 30min);
  write_lines(data / "agent.log", first);

  const fs::path config = dir.path() / "agent.toml";
  std::ofstream(config) << "[server]\nurl = \"" << server.ws_url() << "\"\napi_key = \"k\"\n";
  ProcessOptions options;
  options.env = {{"KESTRUM_DATA_DIR", data.string()}, {"ProgramData", dir.path().string()}, {"NO_COLOR", "1"}};
  options.unset_env = {"KESTRUM_LOG", "KESTRUM_CONFIG"};
  BackgroundProcess agent({KESTRUM_AGENT_BINARY, "-c", config.string(), "run"}, options);
  ASSERT_TRUE(server.wait_for_type("network_state", 1, 20s)) << agent.output_so_far();

  server.send_text(R"({"type":"request_log_upload","payload":null})");
  ASSERT_TRUE(server.wait_until([&](const std::vector<ReceivedFrame>& f) { return all_arrived(f, first); }, 30s))
      << agent.output_so_far();

  // Longer than the file that was read, so its offset lies inside it; the
  // lines are newer, so no time tells them apart from new ones either.
  const std::vector<std::string> replacement = log_lines("replacement", 12, now - 20min);
  write_lines(dir.path() / "agent.log.new", replacement);
  fs::rename(dir.path() / "agent.log.new", data / "agent.log");
  server.send_text(R"({"type":"request_log_upload","payload":null})");
  ASSERT_TRUE(server.wait_until([&](const std::vector<ReceivedFrame>& f) { return all_arrived(f, replacement); }, 30s))
      << "the replacement's lines did not all arrive\n"
      << agent.output_so_far();
}

}  // namespace
}  // namespace kestrum::test
