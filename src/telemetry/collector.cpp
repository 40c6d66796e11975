#include "telemetry/collector.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum::metrics {

float percent_of(std::uint64_t used, std::uint64_t total) {
  if (total == 0) return 0.0f;
  return static_cast<float>(used) / static_cast<float>(total) * 100.0f;
}

MetricsCollector::MetricsCollector(const Timings& timings) : timings_(timings) {
  latest_cpu_ = platform::read_cpu_times();
}

void MetricsCollector::refresh_cpu() {
  previous_cpu_ = latest_cpu_;
  latest_cpu_ = platform::read_cpu_times();
}

boost::asio::awaitable<MetricsPayload> MetricsCollector::collect() {
  {
    std::lock_guard lock(host_info_mutex_);
    refresh_cpu();
  }
  // The refresh above starts the processor measurement that the one after
  // the pause reads.
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                  timings_.metrics_cpu_pause);
  boost::system::error_code ignored;
  co_await pause.async_wait(
      boost::asio::redirect_error(boost::asio::use_awaitable, ignored));

  MetricsPayload sample;
  {
    std::lock_guard lock(host_info_mutex_);
    refresh_cpu();
    if (previous_cpu_ && latest_cpu_)
      sample.cpu_percent = platform::cpu_usage_percent(*previous_cpu_, *latest_cpu_);

    const platform::MemoryReading memory = platform::read_memory();
    sample.memory_total_bytes = memory.total;
    sample.memory_used_bytes = memory.total >= memory.available ? memory.total - memory.available : 0;
    sample.memory_percent = percent_of(sample.memory_used_bytes, memory.total);

    if (const auto disk = platform::read_system_disk()) {
      sample.disk_total_bytes = disk->total;
      sample.disk_used_bytes = disk->total >= disk->available ? disk->total - disk->available : 0;
      sample.disk_percent = percent_of(sample.disk_used_bytes, disk->total);
    }
  }
  sample.timestamp = protocol::Timestamp::now();
  co_return sample;
}

}  // namespace kestrum::metrics
