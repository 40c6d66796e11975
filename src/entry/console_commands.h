// The console subcommands generate-config and status. Both report to the
// person at the console on standard output, not through the log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config.h"
#include "platform/error.h"
#include "telemetry/collector.h"

namespace kestrum {

// Writes the sample configuration to the path (replacing a file there) and
// tells the user how to run with it.
boost::asio::awaitable<Status> generate_config(std::filesystem::path output);

// The service's state, the configuration at the path and a fresh metrics
// sample. Only the service half can fail; a configuration that cannot be
// loaded is reported in the printout.
// `read`: as for run_agent.
boost::asio::awaitable<Status> show_status(std::filesystem::path config_path, std::optional<ConfigRead> read = {});

// The texts of the two commands, built apart from the printing.
std::string generate_config_report(const std::filesystem::path& output);
std::string status_config_text(const std::filesystem::path& config_path, const AgentConfig& config);
std::string status_config_missing_text(const std::filesystem::path& config_path);
std::string status_metrics_text(const metrics::MetricsPayload& sample);

// "12.3" and "1.50": the nearest value with exactly that many decimals.
std::string format_percent(float percent);
std::string format_gibibytes(std::uint64_t bytes);

}  // namespace kestrum
