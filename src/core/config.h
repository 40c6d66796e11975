// The agent's configuration file: a TOML document with the tables [server]
// (required), [metrics] and [watchdog], read into AgentConfig, validated,
// written back in a fixed layout, and the sample that generate-config writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kestrum {

enum class WatchAction { Alert, Restart, Ignore };

// "alert", "restart", "ignore": the form in the file.
std::string_view watch_action_name(WatchAction action);

struct ServerConfig {
  std::string url;
  std::string api_key;
  std::optional<std::string> hostname_override;

  bool operator==(const ServerConfig&) const = default;
};

// The four switches are kept with the file only; what a metrics report
// carries follows the server's live settings.
struct MetricsConfig {
  std::uint64_t interval_seconds = 60;
  bool collect_cpu = true;
  bool collect_memory = true;
  bool collect_disk = true;
  bool collect_network = true;

  bool operator==(const MetricsConfig&) const = default;
};

struct ServiceWatch {
  std::string name;
  WatchAction action = WatchAction::Alert;
  std::uint32_t max_restarts = 3;
  std::uint64_t restart_cooldown_seconds = 60;

  bool operator==(const ServiceWatch&) const = default;
};

struct ProcessWatch {
  std::string name;
  WatchAction action = WatchAction::Alert;
  std::optional<std::string> start_command;

  bool operator==(const ProcessWatch&) const = default;
};

// The lists are read and written with the file and drive no behaviour.
struct WatchdogConfig {
  bool enabled = false;
  std::uint64_t check_interval_seconds = 30;
  std::vector<ServiceWatch> services;
  std::vector<ProcessWatch> processes;

  bool operator==(const WatchdogConfig&) const = default;
};

struct AgentConfig {
  ServerConfig server;
  MetricsConfig metrics;
  WatchdogConfig watchdog;

  bool operator==(const AgentConfig&) const = default;
};

// Reads, parses and validates the file. Errors: "Failed to read config file:
// {path}" over the system's error (or "stream did not contain valid UTF-8"),
// "Failed to parse config file: {path}" over the document's error, or one of
// the validation messages alone.
// The file must be a regular file of at most kMaxConfigBytes: a device or a
// pipe named by -c is refused at once instead of being read for ever.
Result<AgentConfig> load_agent_config(const std::filesystem::path& path);

inline constexpr std::uint64_t kMaxConfigBytes = 1024 * 1024;

// The whole configuration file as text, by the rule above; the error carries
// no context.
Result<std::string> read_config_file(const std::filesystem::path& path);

// A default configuration path (one the user did not name), as a run reads
// it once: on Windows any user may create C:\config or C:\etc, and swap a
// file in and out of it. The file and every folder above it are opened
// without following a link or junction and held while it is read; their
// owners must be the system's, its administrators' or this process's
// account's. What is loaded later is what was read here; a path with nothing
// at it stays absent for the run.
struct ConfigRead {
  bool missing = false;
  // Why the file is not used: which path is a link or junction, or whose
  // owner is not trusted.
  std::optional<std::string> refused;
  // What was read, or the read failure without context.
  Result<std::string> text = Error("not read");
};
ConfigRead read_default_config(const std::filesystem::path& path);

// load_agent_config on what read_default_config read, with the same errors;
// a refused file is a read failure saying why.
Result<AgentConfig> load_agent_config(const std::filesystem::path& path, const ConfigRead& read);

// The service's agent.toml: load_agent_config, but the file is read only when
// its owner is the system's, its administrators' or this process's account's,
// owner and bytes read through one handle (a link or junction at it is not
// followed). Otherwise the error (alone, so that a log line of its outermost
// message shows it) names the owner.
Result<AgentConfig> load_owned_config(const std::filesystem::path& path);

// The checks a configuration must pass before anything runs with it: a
// ws:// or wss:// server URL, an API key, intervals within their bounds.
// The error is the first failing check's message alone.
Status validate_agent_config(const AgentConfig& config);

// TOML text to AgentConfig, without validation; the error carries no context.
Result<AgentConfig> parse_agent_config_toml(std::string_view text);

// AgentConfig to TOML text in the file's fixed layout.
Result<std::string> agent_config_to_toml(const AgentConfig& config);

// The configuration that generate-config writes for the user to edit.
AgentConfig sample_agent_config();

// An independent deep copy.
AgentConfig clone_agent_config(const AgentConfig& config);

}  // namespace kestrum
