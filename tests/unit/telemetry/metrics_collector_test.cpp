/*
 * Checks the metrics sampler against a scripted machine. FakeMachine holds readings that tests
 * edit between samples, and FakeProbe hands them to the collector through HostProbe. The Collector
 * fixture builds a MetricsCollector with a hand-moved steady clock, empty sensor readings and no
 * public-address services. Each sample runs the collect coroutine to completion on a one-thread
 * Runtime, so make() must run before sample(). The percentage, processor-share, idle-time and
 * top-process helpers are checked directly with tables of cases, and one last test samples the
 * real host only for consistency.
 */
#include "telemetry/collector.h"

#include <gtest/gtest.h>

#include <chrono>

#include "entry/runtime.h"
#include "log_capture.h"

namespace kestrum::metrics {
namespace {

using namespace std::chrono_literals;
using platform::ProcessReading;
using protocol::ProcessInfo;

// A machine described by its fields; the tests change them between samples.
struct FakeMachine {
  // Total then free memory: the first sample expects 6'000 used of 8'000, which is 75%.
  platform::MemoryReading memory{8'000, 2'000};
  // Size then free space, so 750 of 1'000 bytes are used; clearing the optional models a failed
  // disk reading.
  std::optional<platform::DiskReading> disk = platform::DiskReading{1'000, 250};
  // One interface's received and sent counters; the traffic test shows the collector summing every
  // entry.
  std::vector<platform::InterfaceTraffic> traffic{{1'000, 500}};
  std::optional<std::string> os_version = std::string("10 (19045)");
  std::optional<std::string> host_name = std::string("desk-01");
  // 7'200'999 ms truncates to 7'200 whole seconds of uptime.
  std::uint64_t uptime_ms = 7'200'999;
  std::optional<std::string> user = std::string("alice");
  // Current tick then tick of the last input: 65'000 - 5'000 = 60'000 ms, so 60 idle seconds.
  std::optional<platform::InputTicks> input = platform::InputTicks{65'000, 5'000};
  // One table row; the fourth field is processor time in nanoseconds (1'000'000'000 counts as 1 s
  // in the load test) and the fifth is memory.
  std::vector<ProcessReading> processes{{4, 1, "System", 0, 100, "S-1-5-18"}};
};

class FakeProbe final : public HostProbe {
 public:
  explicit FakeProbe(std::shared_ptr<FakeMachine> m) : m_(std::move(m)) {}
  // Each call adds 50 to the first counter and 100 to the total, so any two successive readings
  // give 50% busy, which is what the first sample expects.
  std::optional<platform::CpuTimes> cpu_times() override { return platform::CpuTimes{cpu_ += 50, total_ += 100}; }
  platform::MemoryReading memory() override { return m_->memory; }
  std::optional<platform::DiskReading> disk() override { return m_->disk; }
  std::vector<platform::InterfaceTraffic> interface_traffic() override { return m_->traffic; }
  std::optional<std::string> os_version() override { return m_->os_version; }
  std::optional<std::string> host_name() override { return m_->host_name; }
  std::uint64_t uptime_ms() override { return m_->uptime_ms; }
  std::optional<std::string> signed_in_user() override { return m_->user; }
  std::optional<platform::InputTicks> input_ticks() override { return m_->input; }
  std::vector<ProcessReading> processes() override { return m_->processes; }

 private:
  // Shared with the fixture, so edits made after make() reach the next sample.
  std::shared_ptr<FakeMachine> m_;
  std::uint64_t cpu_ = 0, total_ = 0;
};

class Collector : public ::testing::Test {
 protected:
  // Builds a fresh collector on each call, replacing the previous one; the 1 ms pause keeps the
  // two processor readings quick, and now() reads clock_ so tests move time by hand.
  MetricsCollector& make() {
    CollectorOptions o;
    o.timings.metrics_cpu_pause = 1ms;
    o.probe = std::make_unique<FakeProbe>(machine_);
    o.sensors = []() -> boost::asio::awaitable<SensorReadings> { co_return SensorReadings{}; };
    o.public_ip = PublicIpOptions{};  // no services
    o.now = [this] { return clock_; };
    collector_ = std::make_unique<MetricsCollector>(std::move(o));
    return *collector_;
  }
  // Runs one collect to completion; advance moves the traffic baseline and keep leaves it where it
  // was.
  MetricsPayload sample(TrafficBaseline baseline = TrafficBaseline::advance) {
    return runtime_.block_on(collector_->collect(baseline));
  }

  std::shared_ptr<FakeMachine> machine_ = std::make_shared<FakeMachine>();
  std::chrono::steady_clock::time_point clock_{};
  std::unique_ptr<MetricsCollector> collector_;
  Runtime runtime_{1};
};

// A zero total gives 0 rather than a division by zero, and the quotient is taken in 32-bit floats,
// which the 1/3 case pins down.
TEST(MetricsPercent, ThirtyTwoBitArithmetic) {
  EXPECT_EQ(percent_of(0, 0), 0.0f);
  EXPECT_EQ(percent_of(5, 0), 0.0f);
  EXPECT_EQ(percent_of(1, 4), 25.0f);
  // 1/3 in 32-bit floats: 33.3333359, where 64-bit arithmetic gives 33.3333321.
  EXPECT_EQ(percent_of(1, 3), 33.3333359f);
}

// The first counter is idle time and the second the total: busy is 1 minus idle growth over total
// growth, so 50 idle of 100 is 50%, 100 of 100 is 0% and 0 of 100 is 100%.
TEST(MetricsCpu, BusyShareBetweenTwoReadings) {
  struct Case {
    platform::CpuTimes before, after;
    float percent;
  };
  const Case cases[] = {
      {{100, 1000}, {150, 1100}, 50.0f},
      {{100, 1000}, {200, 1100}, 0.0f},
      {{100, 1000}, {100, 1100}, 100.0f},
      {{100, 1000}, {100, 1000}, 0.0f},  // no time passed
      {{100, 1000}, {50, 900}, 0.0f},    // counters went back
  };
  for (const Case& c : cases) EXPECT_EQ(platform::cpu_usage_percent(c.before, c.after), c.percent);
}

TEST(MetricsIdle, WholeSecondsAcrossTheTickWrap) {
  struct Case {
    platform::InputTicks ticks;
    std::uint64_t seconds;
  };
  // Tick differences wrap at 32 bits: 0xFFFFFC18 lies 1'000 below the wrap, so 1'000 + 1'500 =
  // 2'500 ms, which floors to 2 s, just as 999 ms floors to 0.
  const Case cases[] = {
      {{65'000, 5'000}, 60},
      {{5'999, 5'000}, 0},
      {{1'500, 0xFFFFFC18u}, 2},  // input 1 s before the wrap, now 1.5 s after it
      {{0, 0}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(idle_seconds(c.ticks), c.seconds) << c.ticks.now << " " << c.ticks.last_input;
}

// The first sample shows each field derived from FakeMachine's defaults, the second the fallbacks
// for odd or missing readings, the third zero and absent totals.
TEST_F(Collector, FieldsFromTheMachineAndTheirFallbacks) {
  make();
  MetricsPayload s = sample();
  EXPECT_EQ(s.cpu_percent, 50.0f);
  EXPECT_EQ(s.memory_used_bytes, 6'000u);
  EXPECT_EQ(s.memory_total_bytes, 8'000u);
  EXPECT_EQ(s.memory_percent, 75.0f);
  EXPECT_EQ(s.disk_used_bytes, 750u);
  EXPECT_EQ(s.disk_total_bytes, 1'000u);
  EXPECT_EQ(s.disk_percent, 75.0f);
  EXPECT_EQ(s.os_type, "windows");
  EXPECT_EQ(s.os_version, "10 (19045)");
  EXPECT_EQ(s.hostname, "desk-01");
  EXPECT_EQ(s.uptime_seconds, 7'200u);
  const auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  // Boot time is the wall clock minus uptime, so it is checked to within 2 s of now - 7'200 rather
  // than exactly.
  EXPECT_NEAR(static_cast<double>(s.boot_time), static_cast<double>(unix_now - 7'200), 2.0);
  EXPECT_EQ(s.logged_in_user, "alice");
  EXPECT_EQ(s.user_idle_seconds, 60u);
  EXPECT_EQ(s.public_ip, std::nullopt);

  machine_->memory = {3, 2};  // used 1 of 3
  machine_->disk = platform::DiskReading{100, 400};  // more free than its size
  machine_->os_version.reset();
  machine_->host_name.reset();
  machine_->user.reset();
  machine_->input.reset();
  s = sample();
  EXPECT_EQ(s.memory_percent, 33.3333359f);
  // Used bytes are clamped at 0 when free (400) exceeds size (100), and the percentage follows.
  EXPECT_EQ(s.disk_used_bytes, 0u);
  EXPECT_EQ(s.disk_percent, 0.0f);
  // Missing text fields become "unknown", while a missing user or input reading leaves its field
  // empty.
  EXPECT_EQ(s.os_version, "unknown");
  EXPECT_EQ(s.hostname, "unknown");
  EXPECT_EQ(s.logged_in_user, std::nullopt);
  EXPECT_EQ(s.user_idle_seconds, std::nullopt);

  machine_->memory = {0, 0};
  // With no disk reading at all, both size and use are reported as zero.
  machine_->disk.reset();
  s = sample();
  EXPECT_EQ(s.memory_percent, 0.0f);
  EXPECT_EQ(s.disk_total_bytes, 0u);
  EXPECT_EQ(s.disk_used_bytes, 0u);
  EXPECT_EQ(s.disk_percent, 0.0f);
}

// The baseline is the summed counters at creation (1'000'010 received, 500'020 sent); each step
// reports growth since it. When a sum falls, that direction reports 0 and the lower sum becomes
// the baseline, each direction on its own: step 5 drops both sums, step 7 only the received one.
TEST_F(Collector, TrafficSinceTheBaselineWhichOnlyTheReportMoves) {
  machine_->traffic = {{1'000'000, 500'000}, {10, 20}};  // history before the collector
  make();
  struct Step {
    std::vector<platform::InterfaceTraffic> traffic;
    TrafficBaseline baseline;
    std::uint64_t rx, tx;
  };
  // Step 4 worked: 1'000'710 - 1'000'110 = 600 received and 500'110 - 500'070 = 40 sent, measured
  // from step 2's baseline because step 3 kept it.
  const Step steps[] = {
      {{{1'000'100, 500'050}, {10, 20}}, TrafficBaseline::advance, 100, 50},  // from creation, not from boot
      {{{1'000'100, 500'050}, {10, 20}}, TrafficBaseline::advance, 0, 0},     // back to back
      {{{1'000'400, 500'090}, {10, 20}}, TrafficBaseline::keep, 300, 40},     // the log loop's reading
      {{{1'000'700, 500'090}, {10, 20}}, TrafficBaseline::advance, 600, 40},  // nothing lost to it
      {{{1'000'700, 500'100}}, TrafficBaseline::advance, 0, 0},               // an interface left: both sums fell
      {{{1'000'800, 500'100}}, TrafficBaseline::advance, 100, 0},             // counted from the lower sums
      {{{5, 500'200}}, TrafficBaseline::advance, 0, 100},                     // rx restarted, tx did not
      {{{15, 500'200}}, TrafficBaseline::advance, 10, 0},
  };
  int n = 0;
  for (const Step& step : steps) {
    machine_->traffic = step.traffic;
    const MetricsPayload s = sample(step.baseline);
    EXPECT_EQ(s.network_rx_bytes, step.rx) << "step " << n;
    EXPECT_EQ(s.network_tx_bytes, step.tx) << "step " << n;
    ++n;
  }
}

// A table row named p<pid> with no owner.
ProcessInfo process(std::uint32_t pid, float cpu, std::uint64_t memory) {
  return {pid, "p" + std::to_string(pid), cpu, memory, std::nullopt};
}

// Calls value(), so an absent list throws and fails the test instead of comparing as empty.
std::vector<std::uint32_t> pids(const std::optional<std::vector<ProcessInfo>>& list) {
  std::vector<std::uint32_t> out;
  for (const ProcessInfo& p : list.value()) out.push_back(p.pid);
  return out;
}

// Both lists are sorted from highest to lowest and cut to ten entries.
TEST(MetricsTopProcesses, OrderAndLength) {
  struct Case {
    std::vector<ProcessInfo> table;
    std::vector<std::uint32_t> by_cpu, by_memory;
  };
  std::vector<ProcessInfo> twelve;
  // Load equals the pid and memory falls as the pid rises, so the two lists run in opposite pid
  // orders.
  for (std::uint32_t pid = 1; pid <= 12; ++pid) twelve.push_back(process(pid, static_cast<float>(pid), 100 - pid));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Sorting is stable: pids 2 and 3 share a load of 5 and keep table order, and the memory list,
  // where 1, 2 and 3 all hold 50, follows the load order 2, 3, 1.
  const Case cases[] = {
      // Fewer than ten: all of them, in each order.
      {{process(1, 1, 30), process(2, 3, 10), process(3, 2, 20)}, {2, 3, 1}, {1, 3, 2}},
      // Ten of twelve.
      {twelve, {12, 11, 10, 9, 8, 7, 6, 5, 4, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      // Equal memory keeps the processor order; equal load keeps the table's.
      {{process(1, 1, 50), process(2, 5, 50), process(3, 5, 50), process(4, 9, 10)}, {4, 2, 3, 1}, {2, 3, 1, 4}},
      // A load that is not a number compares equal to every other.
      {{process(1, nan, 5), process(2, 2, 5)}, {1, 2}, {1, 2}},
  };
  for (const Case& c : cases) {
    const TopProcesses top = top_processes(c.table);
    EXPECT_EQ(pids(top.by_cpu), c.by_cpu);
    EXPECT_EQ(pids(top.by_memory), c.by_memory);
  }
  // An empty table gives absent lists, not empty ones.
  const TopProcesses none = top_processes({});
  EXPECT_FALSE(none.by_cpu.has_value());
  EXPECT_FALSE(none.by_memory.has_value());
}

TEST_F(Collector, ProcessLoadSinceThePreviousRefreshWithOwners) {
  machine_->processes = {{10, 7, "svc.exe", 1'000'000'000, 4'096, "S-1-5-18"},
                         {11, 8, "app\xff.exe", 0, 8'192, std::nullopt}};
  make();
  MetricsPayload s = sample();
  // The first refresh has nothing to measure against.
  ASSERT_EQ(s.top_processes_cpu.value().size(), 2u);
  EXPECT_EQ(s.top_processes_cpu->at(0).cpu_percent, 0.0f);
  // The invalid byte 0xff becomes the UTF-8 replacement character, and this process leads the
  // memory list with 8'192 against 4'096.
  EXPECT_EQ(s.top_processes_memory->at(0).name, "app\xEF\xBF\xBD.exe");
  EXPECT_EQ(s.top_processes_memory->at(0).user, std::nullopt);
  // An owner that is present is passed through unchanged.
  EXPECT_EQ(s.top_processes_memory->at(1).user, "S-1-5-18");

  // 2 s later: 1 s of processor for pid 10 (50%), 3 s for pid 11 (150%:
  // more than one processor), and pid 10's id now taken by a new process.
  clock_ += 2s;
  machine_->processes = {{10, 7, "svc.exe", 2'000'000'000, 4'096, "S-1-5-18"},
                         {11, 8, "app.exe", 3'000'000'000, 8'192, std::nullopt},
                         {12, 9, "new.exe", 5'000'000'000, 1, std::nullopt}};
  s = sample();
  const std::vector<ProcessInfo>& top = s.top_processes_cpu.value();
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].pid, 11u);
  // Load is processor-time growth over clock time and is not capped at 100: 3'000'000'000 ns in 2
  // s gives 150%.
  EXPECT_FLOAT_EQ(top[0].cpu_percent, 150.0f);
  EXPECT_EQ(top[1].pid, 10u);
  EXPECT_FLOAT_EQ(top[1].cpu_percent, 50.0f);
  // pid 12 starts at 5'000'000'000 ns yet reports 0, since no earlier figure was recorded for it.
  EXPECT_EQ(top[2].cpu_percent, 0.0f);  // first seen now
}

TEST_F(Collector, NoProcessesLeavesBothListsOutWithOneWarning) {
  machine_->processes.clear();
  make();
  test::LogCapture log;
  const MetricsPayload s = sample();
  // Capture stops before the check, so only this sample's lines are compared.
  log.finish();
  EXPECT_FALSE(s.top_processes_cpu.has_value());
  EXPECT_FALSE(s.top_processes_memory.has_value());
  EXPECT_EQ(log.of("kestrum_agent::metrics"), std::vector<std::string>{"WARN Failed to collect process information"});
}

// Samples the real host with a 20 ms pause and two runtime threads, checking only bounds and that
// each percentage equals percent_of on the reported figures.
TEST(MetricsCollector, SampleOfThisMachineIsConsistent) {
  Timings timings;
  timings.metrics_cpu_pause = std::chrono::milliseconds(20);
  // Built from timings alone, with no probe given, unlike the fixture tests.
  MetricsCollector collector(timings);
  Runtime runtime(2);
  const auto before = std::chrono::system_clock::now();
  const MetricsPayload s = runtime.block_on(collector.collect(TrafficBaseline::advance));
  // Stamped when the sample is complete.
  EXPECT_GE(s.timestamp.seconds,
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_GE(s.cpu_percent, 0.0f);
  EXPECT_LE(s.cpu_percent, 100.0f);
  ASSERT_GT(s.memory_total_bytes, 0u);
  EXPECT_LE(s.memory_used_bytes, s.memory_total_bytes);
  EXPECT_EQ(s.memory_percent, percent_of(s.memory_used_bytes, s.memory_total_bytes));
  ASSERT_GT(s.disk_total_bytes, 0u);
  EXPECT_LE(s.disk_used_bytes, s.disk_total_bytes);
  EXPECT_EQ(s.disk_percent, percent_of(s.disk_used_bytes, s.disk_total_bytes));
  EXPECT_GT(s.uptime_seconds, 0u);
  // This test's own process is in the table.
  ASSERT_TRUE(s.top_processes_memory.has_value());
  EXPECT_FALSE(s.top_processes_memory->empty());
}

}  // namespace
}  // namespace kestrum::metrics
