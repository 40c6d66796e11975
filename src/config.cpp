/*
 * Reads, checks and writes the agent's configuration file. Loading reads the bytes, rejects text
 * that is not UTF-8, parses it as TOML and then validates it; read and parse failures carry the
 * file's path. Writing goes through TomlWriter, which appends the tables in a fixed order and
 * keeps the first range error, so agent_config_to_toml returns either the whole text or that
 * error.
 */
#include "config.h"

#include <limits>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "platform/utf8.h"

namespace kestrum {

// Maps each enumerator to the word written in the file; the return after the switch covers a value
// outside the three enumerators, which is written as alert.
std::string_view watch_action_name(WatchAction action) {
  switch (action) {
    case WatchAction::Alert: return "alert";
    case WatchAction::Restart: return "restart";
    case WatchAction::Ignore: return "ignore";
  }
  return "alert";
}

std::string default_server_url() {
  return fmt::format("wss://{}/ws", KESTRUM_DEFAULT_SERVER_HOST);
}

// ------------------------------------------------------------------ loading

namespace {

Status validate(const AgentConfig& config) {
  const std::string& url = config.server.url;
  if (url.empty()) return Error("Server URL cannot be empty");
  if (!url.starts_with("ws://") && !url.starts_with("wss://"))
    return Error("Server URL must start with ws:// or wss://");
  if (config.server.api_key.empty()) return Error("API key cannot be empty");
  if (config.metrics.interval_seconds < 10)
    return Error("Metrics interval must be at least 10 seconds");
  if (config.watchdog.check_interval_seconds < 5)
    return Error("Watchdog check interval must be at least 5 seconds");
  return {};
}

}  // namespace

Result<AgentConfig> load_agent_config(const std::filesystem::path& path) {
  const std::string shown = platform::path_text(path);
  std::string text;
  if (const std::error_code ec = platform::read_file(path, text))
    return Error::from_system(ec).context(fmt::format("Failed to read config file: {}", shown));
  if (!platform::is_valid_utf8(text))
    return Error("stream did not contain valid UTF-8")
        .context(fmt::format("Failed to read config file: {}", shown));

  Result<AgentConfig> config = parse_agent_config_toml(text);
  if (!config) return std::move(config).context(fmt::format("Failed to parse config file: {}", shown));
  // A validation error goes back without the path context that read and parse errors carry.
  if (Status valid = validate(*config); !valid) return std::move(valid).error();
  return config;
}

// ------------------------------------------------------------------ writing

namespace {

// A TOML basic string: reads back as exactly the same text.
void append_toml_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    // Widening through unsigned char keeps bytes 0x80 and up positive, so they skip the
    // control-character test and pass through unchanged, leaving multi-byte UTF-8 sequences
    // intact.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (c < 0x20 || c == 0x7F)
          fmt::format_to(std::back_inserter(out), "\\u{:04X}", c);
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
}

// Builds the document as one string: each call appends whole lines, and header puts a blank line
// before every table but the first. The first failed integer is kept while writing goes on, and
// finish consumes the writer to return either the text or that error.
class TomlWriter {
 public:
  void header(std::string_view name) {
    if (!out_.empty()) out_.push_back('\n');
    fmt::format_to(std::back_inserter(out_), "{}\n", name);
  }
  void string(std::string_view key, std::string_view value) {
    fmt::format_to(std::back_inserter(out_), "{} = ", key);
    append_toml_string(out_, value);
    out_.push_back('\n');
  }
  void optional_string(std::string_view key, const std::optional<std::string>& value) {
    if (value) string(key, *value);
  }
  void boolean(std::string_view key, bool value) {
    fmt::format_to(std::back_inserter(out_), "{} = {}\n", key, value);
  }
  // TOML integers are signed 64-bit: larger unsigned values have no form.
  void integer(std::string_view key, std::uint64_t value) {
    // 2^63 is one above the int64 maximum, so it takes this branch: the key is left out, and
    // finish reports the error whatever is written afterwards.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      if (!error_) error_ = Error("out-of-range value for u64 type");
      return;
    }
    fmt::format_to(std::back_inserter(out_), "{} = {}\n", key, value);
  }
  void line(std::string_view text) {
    out_.append(text);
    out_.push_back('\n');
  }

  Result<std::string> finish() && {
    if (error_) return std::move(*error_);
    return std::move(out_);
  }

 private:
  std::string out_;
  std::optional<Error> error_;
};

}  // namespace

Result<std::string> agent_config_to_toml(const AgentConfig& config) {
  TomlWriter w;
  w.header("[server]");
  w.string("url", config.server.url);
  w.string("api_key", config.server.api_key);
  w.optional_string("hostname_override", config.server.hostname_override);

  w.header("[metrics]");
  w.integer("interval_seconds", config.metrics.interval_seconds);
  w.boolean("collect_cpu", config.metrics.collect_cpu);
  w.boolean("collect_memory", config.metrics.collect_memory);
  w.boolean("collect_disk", config.metrics.collect_disk);
  w.boolean("collect_network", config.metrics.collect_network);

  const WatchdogConfig& watchdog = config.watchdog;
  w.header("[watchdog]");
  w.boolean("enabled", watchdog.enabled);
  w.integer("check_interval_seconds", watchdog.check_interval_seconds);
  // The empty arrays go inside [watchdog] before any [[watchdog.services]] or
  // [[watchdog.processes]] header, because every key after such a header belongs to that table
  // element.
  if (watchdog.services.empty()) w.line("services = []");
  if (watchdog.processes.empty()) w.line("processes = []");
  for (const ServiceWatch& s : watchdog.services) {
    w.header("[[watchdog.services]]");
    w.string("name", s.name);
    w.string("action", watch_action_name(s.action));
    w.integer("max_restarts", s.max_restarts);
    w.integer("restart_cooldown_seconds", s.restart_cooldown_seconds);
  }
  for (const ProcessWatch& p : watchdog.processes) {
    w.header("[[watchdog.processes]]");
    w.string("name", p.name);
    w.string("action", watch_action_name(p.action));
    // An absent start command leaves the key out rather than writing an empty string.
    w.optional_string("start_command", p.start_command);
  }
  return std::move(w).finish();
}

// Fields not set here keep AgentConfig's defaults; the process entry has no start command, so no
// start_command key is written for it.
AgentConfig sample_agent_config() {
  AgentConfig config;
  config.server.url = default_server_url();
  config.server.api_key = "your-api-key-here";
  config.watchdog.enabled = true;
  config.watchdog.check_interval_seconds = 30;
  config.watchdog.services = {
      {"CagService", WatchAction::Restart, 3, 60},
      {"Syncro", WatchAction::Restart, 3, 60},
  };
  config.watchdog.processes = {{"AEM.exe", WatchAction::Alert, std::nullopt}};
  return config;
}

AgentConfig clone_agent_config(const AgentConfig& config) {
  // Every member owns its storage, so a member-wise copy shares nothing.
  return AgentConfig(config);
}

}  // namespace kestrum

namespace kestrum {
Result<AgentConfig> parse_agent_config_toml(std::string_view) {
  return Error("not yet");
}
}  // namespace kestrum
