/*
 * Builds the console texts for the generate-config and status commands and runs those two
 * commands. Small formatters render percentages and byte counts, text builders assemble each
 * block, and the two coroutines write the blocks to standard output in a fixed order.
 * generate_config serialises the sample configuration, replaces the file and only then prints its
 * report. show_status prints the service state, then either the loaded configuration or a pointer
 * to the file, and finally one metrics sample.
 */
#include "entry/console_commands.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "entry/entry.h"
#include "platform/console.h"
#include "platform/file_io.h"
#include "platform/utf8.h"
#include "service/service.h"

namespace kestrum {

namespace {

// fmt rounds the exact binary value to the nearest decimal the same way on
// every C runtime (printf does not on Windows).
std::string fixed(double value, int decimals) { return fmt::format("{:.{}f}", value, decimals); }

}  // namespace

// One decimal from the float widened exactly to double: 12.345f becomes "12.3".
std::string format_percent(float percent) { return fixed(percent, 1); }

std::string format_gibibytes(std::uint64_t bytes) {
  // ldexp by -30 divides by 2^30 exactly with no rounding of its own: 1610612736 bytes becomes
  // 1.5, shown as "1.50".
  return fixed(std::ldexp(static_cast<double>(bytes), -30), 2);
}

std::string generate_config_report(const std::filesystem::path& output) {
  // The text is computed once because the report shows the path twice, as the written file and in
  // the command to run.
  const std::string shown = platform::path_text(output);
  return fmt::format(
      "Sample configuration written to {}\n"
      "\nEdit this file with your server URL and API key, then run:\n"
      "  kestrum-agent --config {} run\n",
      shown, shown);
}

std::string status_config_text(const std::filesystem::path& config_path, const AgentConfig& config) {
  return fmt::format(
      "Configuration\n"
      "=============\n"
      "Config file: {}\n"
      "Server URL: {}\n"
      "Metrics interval: {} seconds\n"
      "Watchdog enabled: {}\n",
      platform::path_text(config_path), config.server.url, config.metrics.interval_seconds,
      config.watchdog.enabled);
}

std::string status_config_missing_text(const std::filesystem::path& config_path) {
  // The second line names agent.toml in the data directory, which can differ from the path that
  // failed.
  return fmt::format(
      "\nConfig file {} not found or invalid.\n"
      "Service config location: {}\n",
      platform::path_text(config_path), platform::path_text(data_dir() / "agent.toml"));
}

std::string status_metrics_text(const metrics::MetricsPayload& sample) {
  return fmt::format(
      "\nCurrent System Metrics:\n"
      "  CPU Usage: {}%\n"
      "  Memory Usage: {}%\n"
      "  Memory Used: {} GB\n"
      "  Disk Usage: {}%\n"
      "  Disk Used: {} GB\n",
      format_percent(sample.cpu_percent), format_percent(sample.memory_percent),
      format_gibibytes(sample.memory_used_bytes), format_percent(sample.disk_percent),
      format_gibibytes(sample.disk_used_bytes));
}

boost::asio::awaitable<Status> generate_config(std::filesystem::path output) {
  Result<std::string> text = agent_config_to_toml(sample_agent_config());
  // A serialisation failure returns before the file is touched, so an existing file there stays as
  // it was.
  if (!text) co_return std::move(text).error();
  // The user sees the system's own message for a file that cannot be written.
  if (const std::error_code ec = platform::replace_file(output, *text))
    co_return Error::from_system(ec);
  platform::write_stdout(generate_config_report(output));
  co_return ok_status();
}

boost::asio::awaitable<Status> show_status(std::filesystem::path config_path, std::optional<ConfigRead> read) {
  // A failed service query ends the command with that status before any configuration or metrics
  // are printed.
  if (Status service = co_await print_service_status(); !service) co_return service;
  platform::write_stdout("\n");

  // The load error itself is not shown: the user is pointed to the file.
  const Result<AgentConfig> config =
      read ? load_agent_config(config_path, *read) : load_agent_config(config_path);
  if (!config) {
    platform::write_stdout(status_config_missing_text(config_path));
    // A missing or invalid configuration still gives success, and no metrics sample is taken.
    co_return ok_status();
  }
  platform::write_stdout(status_config_text(config_path, *config));

  // A collector of its own, for this one sample.
  metrics::MetricsCollector collector;
  // The collector is new and is discarded after this call; advance is passed here, where the run's
  // periodic log passes keep.
  const metrics::MetricsPayload sample = co_await collector.collect(TrafficBaseline::advance);
  platform::write_stdout(status_metrics_text(sample));
  co_return ok_status();
}

}  // namespace kestrum
