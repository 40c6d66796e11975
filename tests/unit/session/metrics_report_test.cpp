// The session's metrics report against the fake server: when it reports, in
// which key order, and how the server's live settings change its pause and
// blank its fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "log_capture.h"
#include "session/session_tasks.h"
#include "session_fixture.h"

namespace kestrum::test {
namespace {

using protocol::MetricsConfigUpdate;
using protocol::MetricsPayload;

// A full sample every time, recording when it was asked for and how.
class RecordingSource final : public MetricsSource {
 public:
  // Records the call time and baseline under the lock, because the session calls this on runtime
  // threads while the test thread reads calls().
  boost::asio::awaitable<MetricsPayload> collect(TrafficBaseline baseline) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({std::chrono::steady_clock::now(), baseline});
    }
    co_return full_sample();
  }
  // Returns a copy taken under the lock, so the caller can read it while more samples arrive.
  std::vector<std::pair<std::chrono::steady_clock::time_point, TrafficBaseline>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Every field is set to a non-default value, so any group that blanking clears makes the sample
  // differ from this one. top_processes_memory is an empty list rather than an absent one.
  static MetricsPayload full_sample() {
    MetricsPayload s;
    s.timestamp = protocol::Timestamp::now();
    s.cpu_percent = 12.5f;
    s.memory_percent = 50;
    s.memory_used_bytes = 4;
    s.memory_total_bytes = 8;
    s.disk_percent = 25;
    s.disk_used_bytes = 1;
    s.disk_total_bytes = 4;
    s.network_rx_bytes = 100;
    s.network_tx_bytes = 200;
    s.os_type = "windows";
    s.os_version = "10 (19045)";
    s.hostname = "desk-01";
    s.uptime_seconds = 3600;
    s.boot_time = 1'700'000'000;
    s.logged_in_user = "alice";
    s.user_idle_seconds = 5;
    s.public_ip = "203.0.113.7";
    s.cpu_temp_celsius = 45.5f;
    s.gpu_temp_celsius = 60;
    s.temperatures = std::vector<protocol::TemperatureReading>{{"CPU Package", 45.5f, "Temperature", "°C", {}}};
    s.top_processes_cpu = std::vector<protocol::ProcessInfo>{{4, "System", 1, 2, "S-1-5-18"}};
    s.top_processes_memory = std::vector<protocol::ProcessInfo>{};
    return s;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, TrafficBaseline>> calls_;
};

class MetricsReport : public SessionFixture, public ::testing::Test {
 protected:
  // The file's interval, counted in 10 ms steps.
  std::shared_ptr<AgentState> make(const std::string& url, std::uint64_t interval_steps) {
    AgentConfig config;
    config.server.url = url;
    config.server.api_key = "k";
    config.metrics.interval_seconds = interval_steps;
    auto source = std::make_unique<RecordingSource>();
    // The raw pointer stays valid only while the AgentState that owns the source is alive.
    source_ = source.get();
    return std::make_shared<AgentState>(config, std::move(source));
  }
  transport::SessionOptions session_options() {
    transport::SessionOptions o = options();
    // One interval unit lasts 10 ms here, and a 1 ms minimum cycle keeps the floor out of the way
    // of most tests.
    o.timings.metrics_report_step = 10ms;
    o.timings.metrics_min_cycle = 1ms;
    return o;
  }
  // Sets or clears the live metrics settings through the config's write guard, and blocks until
  // the write is done.
  void set_live(AgentState& state, std::optional<MetricsConfigUpdate> metrics) {
    runtime().block_on([](AgentState& s, std::optional<MetricsConfigUpdate> m) -> boost::asio::awaitable<int> {
      auto guard = co_await s.server_config.write();
      guard->metrics = std::move(m);
      co_return 0;
    }(state, std::move(metrics)));
  }
  RecordingSource* source_ = nullptr;
};

TEST(MetricsBlanking, EachFalseFlagBlanksItsGroupOnly) {
  const MetricsPayload full = RecordingSource::full_sample();
  using Blank = std::function<void(MetricsPayload&)>;
  // Each flag is paired with what setting it to false must do: numeric fields go to 0, optional
  // fields become absent.
  const std::pair<std::optional<bool> MetricsConfigUpdate::*, Blank> cases[] = {
      {&MetricsConfigUpdate::collect_cpu, [](MetricsPayload& s) { s.cpu_percent = 0; }},
      {&MetricsConfigUpdate::collect_memory,
       [](MetricsPayload& s) { s.memory_percent = 0, s.memory_used_bytes = 0, s.memory_total_bytes = 0; }},
      {&MetricsConfigUpdate::collect_disk,
       [](MetricsPayload& s) { s.disk_percent = 0, s.disk_used_bytes = 0, s.disk_total_bytes = 0; }},
      {&MetricsConfigUpdate::collect_network, [](MetricsPayload& s) { s.network_rx_bytes = 0, s.network_tx_bytes = 0; }},
      {&MetricsConfigUpdate::collect_temperatures,
       [](MetricsPayload& s) { s.cpu_temp_celsius.reset(), s.gpu_temp_celsius.reset(), s.temperatures.reset(); }},
      {&MetricsConfigUpdate::collect_user_info,
       [](MetricsPayload& s) { s.logged_in_user.reset(), s.user_idle_seconds.reset(); }},
      {&MetricsConfigUpdate::collect_public_ip, [](MetricsPayload& s) { s.public_ip.reset(); }},
  };
  for (const auto& [flag, blank] : cases) {
    // An absent flag and a true flag must both leave the sample unchanged.
    for (const std::optional<bool> value : {std::optional<bool>(), std::optional<bool>(true)}) {
      MetricsConfigUpdate flags;
      // Only this flag is set; all the others stay absent.
      flags.*flag = value;
      MetricsPayload sample = full;
      transport::blank_metrics(sample, flags);
      EXPECT_EQ(sample, full) << "an absent or true flag blanks nothing";
    }
    MetricsConfigUpdate flags;
    flags.*flag = false;
    MetricsPayload sample = full, expected = full;
    transport::blank_metrics(sample, flags);
    blank(expected);
    EXPECT_EQ(sample, expected);
  }
}

TEST_F(MetricsReport, FirstReportOneIntervalAfterAuthenticationInKeyOrder) {
  FakeServer server;
  auto state = make(server.ws_url(), 30);  // 300 ms
  auto done = start(state, session_options());
  ASSERT_TRUE(server.wait_for_type("metrics", 1, 5s));
  const ReceivedFrame auth = server.texts_of_type("auth")[0];
  const ReceivedFrame metrics = server.texts_of_type("metrics")[0];
  // No report is sent at authentication; the first one comes at least one full interval later.
  EXPECT_GE(metrics.at - auth.at, 300ms);
  // The first sample asks the source to advance its traffic baseline.
  EXPECT_EQ(source_->calls().at(0).second, TrafficBaseline::advance);

  // ordered_json keeps the keys in the order they were sent.
  const auto payload = nlohmann::ordered_json::parse(metrics.data)["payload"];
  std::vector<std::string> keys;
  for (const auto& item : payload.items()) keys.push_back(item.key());
  const std::vector<std::string> expected{
      "timestamp",        "cpu_percent",       "memory_percent",   "memory_used_bytes", "memory_total_bytes",
      "disk_percent",     "disk_used_bytes",   "disk_total_bytes", "network_rx_bytes",  "network_tx_bytes",
      "os_type",          "os_version",        "hostname",         "uptime_seconds",    "boot_time",
      "logged_in_user",   "user_idle_seconds", "public_ip",        "cpu_temp_celsius",  "gpu_temp_celsius",
      "temperatures",     "top_processes_cpu", "top_processes_memory"};
  EXPECT_EQ(keys, expected);
  // An empty process list is sent as [], not as null and not left out.
  EXPECT_EQ(payload["top_processes_memory"], nlohmann::ordered_json::array());
  server.close();
  wait_result(done, 5s);
}

TEST_F(MetricsReport, LiveIntervalAndFlagsThenTheFilesIntervalAgain) {
  FakeServer server;
  auto state = make(server.ws_url(), 500);  // 5 s
  // Live settings outlast sessions: this one's first pause is already live.
  MetricsConfigUpdate fast;
  fast.interval_seconds = 1;
  set_live(*state, fast);
  LogCapture log;
  auto done = start(state, session_options());
  ASSERT_TRUE(server.wait_for_type("metrics", 2, 10s));
  EXPECT_EQ(json_of(server.texts_of_type("metrics")[0])["payload"]["cpu_percent"], 12.5);

  server.send_text(
      R"({"type":"config_update","payload":{"metrics":{"interval_seconds":2,"collect_cpu":false,"collect_memory":false,)"
      R"("collect_disk":false,"collect_network":false,"collect_temperatures":false,"collect_user_info":false,)"
      R"("collect_public_ip":false}}})");
  const auto blanked = [](const ReceivedFrame& f) {
    return FakeServer::type_of(f.data) == "metrics" && json_of(f)["payload"]["public_ip"].is_null();
  };
  // Waits for two blanked reports, so at least one whole cycle runs under the new settings.
  ASSERT_TRUE(server.wait_until([&](const std::vector<ReceivedFrame>& frames) {
    return std::count_if(frames.begin(), frames.end(), blanked) >= 2;
  }, 10s));
  const std::vector<ReceivedFrame> all = server.frames();
  const auto first_blank = std::find_if(all.begin(), all.end(), blanked);
  const nlohmann::json p = json_of(*first_blank)["payload"];
  EXPECT_EQ(p["cpu_percent"], 0.0);
  EXPECT_EQ(p["memory_total_bytes"], 0);
  EXPECT_EQ(p["disk_used_bytes"], 0);
  EXPECT_EQ(p["network_tx_bytes"], 0);
  // Blanked user info is sent as null, while the blanked temperature fields are left out entirely.
  EXPECT_TRUE(p["logged_in_user"].is_null());
  EXPECT_TRUE(p["user_idle_seconds"].is_null());
  EXPECT_FALSE(p.contains("cpu_temp_celsius"));
  EXPECT_FALSE(p.contains("temperatures"));
  // The hostname and the process lists are not governed by any flag.
  EXPECT_EQ(p["hostname"], "desk-01") << "sent whatever the flags say";
  EXPECT_EQ(p["top_processes_cpu"].size(), 1u);
  for (auto it = first_blank; it != all.end(); ++it)
    if (FakeServer::type_of(it->data) == "metrics") EXPECT_TRUE(blanked(*it)) << "every later report is blanked";

  // Without a metrics section the file's interval is back from the next
  // cycle on, and nothing is blanked.
  // Heartbeats may follow the report before this thread looks: any report
  // since the update counts.
  const std::size_t before_update = server.frames().size();
  // An update with no metrics section clears the live metrics settings.
  server.send_text(R"({"type":"config_update","payload":{"tray":{"enabled":true}}})");
  ASSERT_TRUE(server.wait_until([before_update](const std::vector<ReceivedFrame>& frames) {
    return std::any_of(frames.begin() + static_cast<std::ptrdiff_t>(std::min(before_update, frames.size())),
                       frames.end(), [](const ReceivedFrame& f) {
                         // The sample's own public IP back in a report means that report was not
                         // blanked.
                         return FakeServer::type_of(f.data) == "metrics" &&
                                json_of(f)["payload"]["public_ip"] == "203.0.113.7";
                       });
  }, 10s));
  const std::size_t reports = server.texts_of_type("metrics").size();
  std::this_thread::sleep_for(1s);
  // Once the live settings are cleared, the file's 500 units (5 s) apply again, so no report
  // arrives within the next second.
  EXPECT_EQ(server.texts_of_type("metrics").size(), reports) << "the next report is 5 s away";
  server.close();
  wait_result(done, 5s);
}

TEST_F(MetricsReport, LiveIntervalOfZeroBeginsACycleAtMostOncePerMinimum) {
  FakeServer server;
  auto state = make(server.ws_url(), 30);
  MetricsConfigUpdate zero;
  zero.interval_seconds = 0;
  set_live(*state, zero);
  transport::SessionOptions o = session_options();
  // With a live interval of 0, only this 50 ms minimum keeps cycles apart.
  o.timings.metrics_min_cycle = 50ms;
  auto done = start(state, o);
  ASSERT_TRUE(server.wait_for_type("metrics", 5, 5s));
  const auto calls = source_->calls();
  // Consecutive samples must begin at least the minimum cycle apart.
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].first - calls[i - 1].first, 50ms);
  server.close();
  wait_result(done, 5s);
}

TEST_F(MetricsReport, LargestLiveIntervalWaitsWithoutOverflow) {
  FakeServer server;
  auto state = make(server.ws_url(), 1);
  MetricsConfigUpdate longest;
  // The largest interval must give a wait that never ends, not one that wraps around to a short
  // wait.
  longest.interval_seconds = std::numeric_limits<std::uint64_t>::max();
  set_live(*state, longest);
  auto done = start(state, session_options());
  // Three heartbeats with no metrics report show that the session runs while the report waits.
  ASSERT_TRUE(server.wait_for_type("heartbeat", 3, 5s));
  EXPECT_TRUE(server.texts_of_type("metrics").empty());
  server.close();
  // The session still ends promptly when the server closes, even during that very long wait.
  EXPECT_TRUE(wait_result(done, 5s).has_value());
}

TEST_F(MetricsReport, AbortedWhenTheSessionEnds) {
  FakeServer server;
  auto state = make(server.ws_url(), 1);
  auto done = start(state, session_options());
  ASSERT_TRUE(server.wait_for_type("metrics", 1, 5s));
  server.close();
  ASSERT_TRUE(wait_result(done, 5s).has_value());
  const std::size_t after_end = source_->calls().size();
  std::this_thread::sleep_for(100ms);
  // No sample is taken after the session has ended, even after 100 ms, which is ten interval
  // units.
  EXPECT_EQ(source_->calls().size(), after_end) << "no more samples once the session has ended";
}

}  // namespace
}  // namespace kestrum::test
