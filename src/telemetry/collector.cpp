/*
 * Builds one metrics sample per call from a host probe, which is the live machine unless the
 * options supply another. The constructor records the first processor reading and the traffic
 * totals. collect then refreshes processor times, pauses, and refreshes them again to get a usage
 * figure. Still under host_mutex_, it reads memory, disk, traffic, system details and idle time.
 * It awaits the public address and the sensors with no lock held, then relocks to measure and rank
 * processes. Traffic totals have their own mutex, and the baseline moves only when the caller asks
 * it to.
 */
#include "telemetry/collector.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.h"
#include "platform/host.h"
#include "platform/utf8.h"
#include "session/host_identity.h"

namespace kestrum::metrics {

namespace {

constexpr std::string_view kTarget = "kestrum_agent::metrics";
// Length cap on each ranked process list.
constexpr std::size_t kTopCount = 10;

// Passes each reading straight to the platform functions. The process table is a member, so the
// same object serves every read.
class SystemProbe final : public HostProbe {
 public:
  std::optional<platform::CpuTimes> cpu_times() override { return platform::read_cpu_times(); }
  platform::MemoryReading memory() override { return platform::read_memory(); }
  std::optional<platform::DiskReading> disk() override { return platform::read_system_disk(); }
  std::vector<platform::InterfaceTraffic> interface_traffic() override { return platform::read_interface_traffic(); }
  std::optional<std::string> os_version() override { return os_version_text(); }
  // An empty name becomes absent, so collect reports it as "unknown".
  std::optional<std::string> host_name() override {
    std::string name = platform::host_name();
    if (name.empty()) return std::nullopt;
    return name;
  }
  std::uint64_t uptime_ms() override { return platform::uptime_ms(); }
  std::optional<std::string> signed_in_user() override { return platform::signed_in_user(); }
  std::optional<platform::InputTicks> input_ticks() override { return platform::read_input_ticks(); }
  std::vector<platform::ProcessReading> processes() override { return process_table_.read(); }

 private:
  platform::ProcessTable process_table_;
};

// Sums every interface. For example, interfaces with 100 and 50 received bytes give rx 150.
std::pair<std::uint64_t, std::uint64_t> traffic_totals(const std::vector<platform::InterfaceTraffic>& interfaces) {
  std::uint64_t rx = 0, tx = 0;
  for (const platform::InterfaceTraffic& i : interfaces) {
    rx += i.received;
    tx += i.sent;
  }
  return {rx, tx};
}

// Takes non-const options because explicit public-address options are moved out whole. Otherwise
// the timings' time-out and cache lifetime are used, along with the collector's clock.
PublicIpOptions public_ip_options(CollectorOptions& options) {
  if (options.public_ip) return std::move(*options.public_ip);
  PublicIpOptions o;
  o.services = public_ip_services();
  o.request_timeout = options.timings.public_ip_request_timeout;
  o.cache_lifetime = options.timings.public_ip_cache_lifetime;
  o.now = options.now;
  return o;
}

SensorSource sensor_source(const CollectorOptions& options) {
  if (options.sensors) return options.sensors;
  // The lambda captures the timeout by value, so it does not refer back to the options after
  // construction.
  return [timeout = options.timings.sensor_query_timeout] { return read_hardware_sensors(timeout); };
}

// Clamps instead of wrapping. Total 8 with 10 available gives 0.
std::uint64_t used_of(std::uint64_t total, std::uint64_t available) {
  return total >= available ? total - available : 0;
}

}  // namespace

std::unique_ptr<HostProbe> system_probe() { return std::make_unique<SystemProbe>(); }

// For example, 3 used of 4 gives 75.
float percent_of(std::uint64_t used, std::uint64_t total) {
  if (total == 0) return 0.0f;
  return static_cast<float>(used) / static_cast<float>(total) * 100.0f;
}

std::uint64_t idle_seconds(const platform::InputTicks& ticks) {
  // With now 500 and last_input 4294967000, the unsigned subtraction wraps to 796 ms. That yields
  // 0 whole seconds.
  const std::uint32_t elapsed_ms = ticks.now - ticks.last_input;  // modulo 2^32
  return elapsed_ms / 1000;
}

TopProcesses top_processes(const std::vector<protocol::ProcessInfo>& table) {
  TopProcesses top;
  // Both lists stay absent, which collect logs as a warning.
  if (table.empty()) return top;
  // Sorts indices rather than the entries themselves, so the table is read in place.
  std::vector<std::size_t> order(table.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Loads that cannot be compared (not a number) count as equal.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return table[a].cpu_percent > table[b].cpu_percent; });
  // Copies at most kTopCount entries from the front of a ranking.
  const auto first = [&](const std::vector<std::size_t>& ranked) {
    std::vector<protocol::ProcessInfo> out;
    for (std::size_t i = 0; i < ranked.size() && i < kTopCount; ++i) out.push_back(table[ranked[i]]);
    return out;
  };
  top.by_cpu = first(order);
  // From the processor order, so that equal memory keeps it.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return table[a].memory_bytes > table[b].memory_bytes; });
  top.by_memory = first(order);
  return top;
}

// Copies the timings into fresh options, so the referenced Timings need not outlive the
// constructor.
MetricsCollector::MetricsCollector(const Timings& timings)
    : MetricsCollector([&timings] {
        CollectorOptions o;
        o.timings = timings;
        return o;
      }()) {}

// Members initialise in declaration order. The probe exists before the body reads from it, and the
// public-address options are moved out last.
MetricsCollector::MetricsCollector(CollectorOptions options)
    : timings_(options.timings),
      probe_(options.probe ? std::move(options.probe) : system_probe()),
      sensors_(sensor_source(options)),
      now_(options.now),
      public_ip_(public_ip_options(options)) {
  latest_cpu_ = probe_->cpu_times();
  // The first sample's traffic is what passed since the collector began,
  // not the machine's whole history.
  std::tie(prev_rx_total_, prev_tx_total_) = traffic_totals(probe_->interface_traffic());
}

void MetricsCollector::refresh_cpu() {
  // cpu_usage_percent compares this pair: the earlier and the newer reading.
  previous_cpu_ = latest_cpu_;
  latest_cpu_ = probe_->cpu_times();
}

void MetricsCollector::fill_traffic(MetricsPayload& sample, TrafficBaseline baseline) {
  // The interfaces are read before the lock is taken, so only the subtraction and the baseline
  // update are serialised.
  const auto [rx, tx] = traffic_totals(probe_->interface_traffic());
  std::lock_guard lock(traffic_mutex_);
  // A total below the baseline gives 0. Baseline 1000 with a new total of 800 reports 0, and with
  // advance the baseline becomes 800.
  sample.network_rx_bytes = rx >= prev_rx_total_ ? rx - prev_rx_total_ : 0;
  sample.network_tx_bytes = tx >= prev_tx_total_ ? tx - prev_tx_total_ : 0;
  // A total that fell (an interface gone, a counter restarted) is the
  // baseline of the next sample all the same.
  if (baseline == TrafficBaseline::advance) {
    prev_rx_total_ = rx;
    prev_tx_total_ = tx;
  }
}

std::vector<protocol::ProcessInfo> MetricsCollector::refresh_processes() {
  const std::vector<platform::ProcessReading> readings = probe_->processes();
  // Load is processor nanoseconds gained divided by wall nanoseconds since the previous refresh,
  // times 100. For example, 500 ms gained over 1 s gives 50.
  const auto now = now_();
  const double elapsed_ns =
      previous_process_refresh_
          ? static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *previous_process_refresh_).count())
          : 0.0;
  std::map<ProcessKey, std::uint64_t> cpu_now;
  std::vector<protocol::ProcessInfo> table;
  table.reserve(readings.size());
  for (const platform::ProcessReading& r : readings) {
    // Keying on pid and start time treats a reused pid with a new start time as a new process.
    const ProcessKey key{r.pid, r.start_time};
    cpu_now[key] = r.cpu_time_ns;
    float load = 0.0f;
    // A process first seen now, or the first refresh, has nothing to be
    // measured against.
    if (const auto before = previous_process_cpu_.find(key);
        before != previous_process_cpu_.end() && elapsed_ns > 0 && r.cpu_time_ns >= before->second)
      load = static_cast<float>(static_cast<double>(r.cpu_time_ns - before->second) / elapsed_ns * 100.0);
    table.push_back({r.pid, platform::to_utf8_lossy(r.name), load, r.memory_bytes, r.owner});
  }
  // Replacing the whole map drops processes that have exited.
  previous_process_cpu_ = std::move(cpu_now);
  previous_process_refresh_ = now;
  return table;
}

boost::asio::awaitable<MetricsPayload> MetricsCollector::collect(TrafficBaseline baseline) {
  {
    std::lock_guard lock(host_mutex_);
    refresh_cpu();
  }
  // The refresh above starts the processor measurement that the one after
  // the pause reads.
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, timings_.metrics_cpu_pause);
  co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));

  MetricsPayload sample;
  {
    std::lock_guard lock(host_mutex_);
    refresh_cpu();
    // If either reading is missing, cpu_percent keeps its default.
    if (previous_cpu_ && latest_cpu_) sample.cpu_percent = platform::cpu_usage_percent(*previous_cpu_, *latest_cpu_);

    const platform::MemoryReading memory = probe_->memory();
    sample.memory_total_bytes = memory.total;
    sample.memory_used_bytes = used_of(memory.total, memory.available);
    sample.memory_percent = percent_of(sample.memory_used_bytes, memory.total);

    if (const std::optional<platform::DiskReading> disk = probe_->disk()) {
      sample.disk_total_bytes = disk->total;
      sample.disk_used_bytes = used_of(disk->total, disk->available);
      sample.disk_percent = percent_of(sample.disk_used_bytes, disk->total);
    }

    fill_traffic(sample, baseline);

    sample.os_type = "windows";
    sample.os_version = probe_->os_version().value_or("unknown");
    sample.hostname = probe_->host_name().value_or("unknown");

    const std::uint64_t uptime_s = probe_->uptime_ms() / 1000;
    sample.uptime_seconds = uptime_s;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock before the epoch counts as 0. Unix time 1000000 with 3600 s of uptime gives a boot
    // time of 996400, clamped at 0.
    const std::int64_t unix_now = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    sample.boot_time = unix_now <= 0 ? 0 : std::max<std::int64_t>(0, unix_now - static_cast<std::int64_t>(uptime_s));

    sample.logged_in_user = probe_->signed_in_user();
    if (const std::optional<platform::InputTicks> ticks = probe_->input_ticks())
      sample.user_idle_seconds = idle_seconds(*ticks);
  }

  // The public address and the sensors are awaited with no lock held, so other callers can sample
  // meanwhile.
  sample.public_ip = co_await public_ip_.get();

  SensorReadings sensors = co_await sensors_();
  sample.cpu_temp_celsius = sensors.cpu_temp_celsius;
  sample.gpu_temp_celsius = sensors.gpu_temp_celsius;
  sample.temperatures = std::move(sensors.readings);

  {
    // The process baselines are shared, so the refresh and ranking happen under host_mutex_.
    std::lock_guard lock(host_mutex_);
    TopProcesses top = top_processes(refresh_processes());
    // by_cpu is absent only when the process table was empty.
    if (!top.by_cpu) logging::warn(kTarget, "Failed to collect process information");
    sample.top_processes_cpu = std::move(top.by_cpu);
    sample.top_processes_memory = std::move(top.by_memory);
  }

  // Stamped after every await, so the timestamp marks when the sample was completed.
  sample.timestamp = protocol::Timestamp::now();
  co_return sample;
}

}  // namespace kestrum::metrics
