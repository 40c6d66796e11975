#include "telemetry/collector.h"

#include <gtest/gtest.h>

#include <chrono>

#include "entry/runtime.h"

namespace kestrum::metrics {
namespace {

TEST(MetricsPercent, ZeroWithoutTotal) {
  EXPECT_EQ(percent_of(0, 0), 0.0f);
  EXPECT_EQ(percent_of(5, 0), 0.0f);
  EXPECT_EQ(percent_of(1, 4), 25.0f);
  EXPECT_EQ(percent_of(3, 3), 100.0f);
}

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

TEST(MetricsCollector, SampleOfThisMachineIsConsistent) {
  Timings timings;
  timings.metrics_cpu_pause = std::chrono::milliseconds(20);
  MetricsCollector collector(timings);
  Runtime runtime(2);
  const auto before = std::chrono::system_clock::now();
  const MetricsPayload s = runtime.block_on(collector.collect());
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
}

}  // namespace
}  // namespace kestrum::metrics
