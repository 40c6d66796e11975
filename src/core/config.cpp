#include "core/config.h"

#include "core/server_address.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "platform/dir_security.h"
#include "platform/file_io.h"
#include "platform/utf8.h"
#include "protocol/record.h"
#include "protocol/value.h"

namespace kestrum {

std::string_view watch_action_name(WatchAction action) {
  switch (action) {
    case WatchAction::Alert: return "alert";
    case WatchAction::Restart: return "restart";
    case WatchAction::Ignore: return "ignore";
  }
  return "alert";
}

// ------------------------------------------------------------------ reading

// The file's records, read by the generic record reader. Field order is the
// declared order: the writer's key order and the array form's element order.

constexpr auto describe(protocol::Type<WatchAction>) {
  using namespace protocol;
  return unit_enum(variant("alert", WatchAction::Alert, "Alert"),
                   variant("restart", WatchAction::Restart, "Restart"),
                   variant("ignore", WatchAction::Ignore, "Ignore"));
}

constexpr auto describe(protocol::Type<ServerConfig>) {
  using namespace protocol;
  return record<ServerConfig>("ServerConfig",  //
                              req("url", &ServerConfig::url),
                              req("api_key", &ServerConfig::api_key),
                              opt("hostname_override", &ServerConfig::hostname_override));
}

constexpr auto describe(protocol::Type<MetricsConfig>) {
  using namespace protocol;
  return record<MetricsConfig>("MetricsConfig",  //
                               def("interval_seconds", &MetricsConfig::interval_seconds),
                               def("collect_cpu", &MetricsConfig::collect_cpu),
                               def("collect_memory", &MetricsConfig::collect_memory),
                               def("collect_disk", &MetricsConfig::collect_disk),
                               def("collect_network", &MetricsConfig::collect_network));
}

constexpr auto describe(protocol::Type<ServiceWatch>) {
  using namespace protocol;
  return record<ServiceWatch>("ServiceWatch",  //
                              req("name", &ServiceWatch::name),
                              def("action", &ServiceWatch::action),
                              def("max_restarts", &ServiceWatch::max_restarts),
                              def("restart_cooldown_seconds", &ServiceWatch::restart_cooldown_seconds));
}

constexpr auto describe(protocol::Type<ProcessWatch>) {
  using namespace protocol;
  return record<ProcessWatch>("ProcessWatch",  //
                              req("name", &ProcessWatch::name),
                              def("action", &ProcessWatch::action),
                              opt("start_command", &ProcessWatch::start_command));
}

constexpr auto describe(protocol::Type<WatchdogConfig>) {
  using namespace protocol;
  return record<WatchdogConfig>("WatchdogConfig",  //
                                def("enabled", &WatchdogConfig::enabled),
                                def("check_interval_seconds", &WatchdogConfig::check_interval_seconds),
                                def("services", &WatchdogConfig::services),
                                def("processes", &WatchdogConfig::processes));
}

// The top level of a document is always a table.
constexpr auto describe(protocol::Type<AgentConfig>) {
  using namespace protocol;
  return record<AgentConfig>("AgentConfig",  //
                             req("server", &AgentConfig::server),
                             def("metrics", &AgentConfig::metrics),
                             def("watchdog", &AgentConfig::watchdog))
      .map_only();
}

namespace {

using protocol::Value;

protocol::SourcePos pos_of(const toml::source_region& region) {
  return {static_cast<std::uint32_t>(region.begin.line), static_cast<std::uint32_t>(region.begin.column)};
}

Value held(const toml::node& node);

// A date or time as TOML writes it: 1979-05-27T07:32:00.5-07:00.
std::string date_text(const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::string time_text(const toml::time& t) {
  std::string text = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0 && t.nanosecond <= 999'999'999u) {
    std::uint32_t ns = t.nanosecond;
    int digits = 9;
    for (; ns % 10 == 0; ns /= 10) --digits;
    text += fmt::format(".{:0{}}", ns, digits);
  }
  return text;
}

std::string offset_text(const toml::time_offset& o) {
  if (o.minutes == 0) return "Z";
  const int minutes = o.minutes < 0 ? -o.minutes : o.minutes;
  return fmt::format("{}{:02}:{:02}", o.minutes < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string datetime_text(const toml::node& node) {
  if (const auto* d = node.as_date()) return date_text(d->get());
  if (const auto* t = node.as_time()) return time_text(t->get());
  if (const auto* dt = node.as_date_time()) {
    const toml::date_time& v = dt->get();
    std::string text = date_text(v.date) + "T" + time_text(v.time);
    if (v.offset) text += offset_text(*v.offset);
    return text;
  }
  return {};
}

// toml++ keeps a table's keys sorted; the records are read in the order in
// which the keys first appear in the document.
Value held_table(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> members;
  members.reserve(table.size());
  for (const auto& [key, node] : table) members.emplace_back(&key, &node);
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    const toml::source_position pa = a.first->source().begin, pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  Value::Object object;
  object.reserve(members.size());
  for (const auto& [key, node] : members) object.emplace_back(std::string(key->str()), held(*node));
  return Value::object(std::move(object));
}

Value held(const toml::node& node) {
  Value value;
  switch (node.type()) {
    case toml::node_type::table:
      value = held_table(*node.as_table());
      break;
    case toml::node_type::array: {
      Value::Array elements;
      elements.reserve(node.as_array()->size());
      for (const toml::node& element : *node.as_array()) elements.push_back(held(element));
      value = Value::array(std::move(elements));
      break;
    }
    case toml::node_type::string:
      value = Value::string(std::string(node.as_string()->get()));
      break;
    case toml::node_type::integer: {
      const std::int64_t i = node.as_integer()->get();
      value = i >= 0 ? Value::uinteger(static_cast<std::uint64_t>(i)) : Value::integer(i);
      break;
    }
    case toml::node_type::floating_point:
      value = Value::floating(node.as_floating_point()->get());
      break;
    case toml::node_type::boolean:
      value = Value::boolean(node.as_boolean()->get());
      break;
    default: {
      // A date or time fits no key of the file: it is held as a table of its
      // own, which no text, number or list accepts.
      value = Value::object({{"$__toml_private_datetime", Value::string(datetime_text(node))}});
      break;
    }
  }
  value.set_pos(pos_of(node.source()));
  return value;
}

// The message, then the key path and the place: "invalid value: integer `-5`,
// expected u64 in `metrics.interval_seconds` at line 5 column 20".
std::string mapping_error_text(const protocol::ReadError& error) {
  std::string text = error.message;
  if (!error.path.empty()) {
    text.append(" in `");
    for (std::size_t i = 0; i < error.path.size(); ++i) {
      const std::string& segment = error.path[i];
      const bool index = !segment.empty() && std::all_of(segment.begin(), segment.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      if (index)
        text.append("[").append(segment).append("]");
      else
        text.append(i == 0 ? "" : ".").append(segment);
    }
    text.append("`");
  }
  if (error.pos.known()) text.append(fmt::format(" at line {} column {}", error.pos.line, error.pos.column));
  return text;
}

// toml++ 3.3 classifies a non-ASCII character as white space through a
// table with holes: for U+00A1-U+0499, U+2C8E-U+3087 and U+FB26-U+FEFE it
// runs into __builtin_unreachable (undefined behaviour). It asks wherever it
// may meet white space: between tokens and inside the bare tokens of values
// (numbers, dates, booleans), where TOML 1.0 allows no such character; right
// after a backslash in a multi-line basic string, where none is allowed
// either; and in the white space that a line-ending backslash skips, where
// any character may follow. This pass follows the document's structure as
// far as strings, comments and value tokens go, rejects a non-ASCII
// character in the invalid places itself, and in the one valid place turns
// it into its \U escape (the same string), so that the parser never meets
// one where it looks for white space.
struct TextGuard {
  std::optional<std::string> rewritten;  // only when something was escaped
  std::optional<Error> error;
};

class TomlTextGuard {
 public:
  explicit TomlTextGuard(std::string_view text) : text_(text) {}

  TextGuard run() {
    if (text_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    while (i_ < text_.size() && !result_.error) step();
    if (!result_.error && copied_ != 0) {
      out_.append(text_.substr(copied_));
      result_.rewritten = std::move(out_);
    }
    return std::move(result_);
  }

 private:
  enum class Expect { Key, Value, AfterValue };
  enum class Nest { Array, InlineTable };

  static bool non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
  static bool bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  }
  static bool value_terminator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ']' || c == '}' || c == ',' || c == '#';
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  // What the parser takes for a date that a time may follow: ten characters
  // besides underscores, with '-' as the fifth and the eighth. (Its own test
  // is narrower; a wider one only makes this pass look further.)
  static bool is_date(std::string_view t) {
    std::string chars;
    for (const char c : t)
      if (c != '_') chars.push_back(c);
    return chars.size() == 10 && chars[4] == '-' && chars[7] == '-';
  }
  char at(std::size_t k) const { return k < text_.size() ? text_[k] : '\0'; }
  std::size_t run_of(char q, std::size_t k) const {
    std::size_t n = 0;
    while (k + n < text_.size() && text_[k + n] == q) ++n;
    return n;
  }

  void fail(std::size_t at, std::string_view what) {
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < at; ++k)
      if (text_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    std::size_t column = 1;
    for (std::size_t k = line_start; k < at; ++k)
      if ((static_cast<unsigned char>(text_[k]) & 0xC0) != 0x80) ++column;
    result_.error = Error(fmt::format("Error while parsing: {} at line {} column {}", what, line, column));
  }

  void step() {
    const char c = text_[i_];
    if (c == '\n') {
      if (nest_.empty()) {
        expect_ = Expect::Key;
        in_header_ = false;
      }
      ++i_;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i_;
    } else if (c == '#') {
      while (i_ < text_.size() && text_[i_] != '\n') ++i_;
    } else if (c == '"' || c == '\'') {
      string_token(c);
      if (expect_ == Expect::Value) expect_ = Expect::AfterValue;
    } else if (c == '=') {
      expect_ = Expect::Value;
      ++i_;
    } else if (c == '[') {
      if (expect_ == Expect::Value) {
        nest_.push_back(Nest::Array);
      } else if (nest_.empty()) {
        in_header_ = true;
      }
      ++i_;
    } else if (c == '{') {
      nest_.push_back(Nest::InlineTable);
      expect_ = Expect::Key;
      ++i_;
    } else if (c == ']' || c == '}') {
      if (!in_header_ && !nest_.empty()) {
        nest_.pop_back();
        expect_ = Expect::AfterValue;
      } else if (c == ']') {
        in_header_ = false;
      }
      ++i_;
    } else if (c == ',') {
      if (!nest_.empty()) expect_ = nest_.back() == Nest::Array ? Expect::Value : Expect::Key;
      ++i_;
    } else if (c == '.') {
      ++i_;
    } else if (expect_ == Expect::Value) {
      // A number, date, boolean, inf or nan: the parser reads it up to the
      // next value terminator, whatever stands in between.
      const std::size_t start = i_;
      for (;;) {
        for (; i_ < text_.size() && !value_terminator(text_[i_]); ++i_)
          if (non_ascii(text_[i_])) return fail(i_, "non-ASCII character in a value");
        // A date and a time may stand apart with one space between them.
        // The parser's look-ahead then takes the space, the time's first
        // digit and one more character, whatever it is, before it looks for
        // the end of the token again.
        if (!(at(i_) == ' ' && is_digit(at(i_ + 1)) && is_date(text_.substr(start, i_ - start)))) break;
        i_ += 2;
        if (i_ < text_.size()) {
          if (non_ascii(text_[i_])) return fail(i_, "non-ASCII character in a value");
          ++i_;
        }
      }
      expect_ = Expect::AfterValue;
    } else if (bare_key_char(c)) {
      while (i_ < text_.size() && bare_key_char(text_[i_])) ++i_;
    } else if (non_ascii(c)) {
      fail(i_, "non-ASCII character outside a string or comment");
    } else {
      ++i_;
    }
  }

  void string_token(char q) {
    const bool multi = run_of(q, i_) >= 3;
    i_ += multi ? 3 : 1;
    if (!multi) {
      // Single-line: a backslash escapes the next character in a basic
      // string; a line break ends the string for the parser too.
      for (; i_ < text_.size() && text_[i_] != '\n'; ++i_) {
        if (q == '"' && text_[i_] == '\\') {
          ++i_;
          if (at(i_) == '\n') return;
        } else if (text_[i_] == q) {
          ++i_;
          return;
        }
      }
      return;
    }
    bool skipping = false;  // in the white space after a line-ending backslash
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == q && run_of(q, i_) >= 3) {
        i_ += std::min<std::size_t>(run_of(q, i_), 5);
        return;
      }
      if (q == '\'') {
        ++i_;
        continue;
      }
      if (c == '\\') {
        std::size_t j = i_ + 1;
        if (non_ascii(at(j))) return fail(j, "non-ASCII character after a backslash");
        const char next = at(j);
        if (next == ' ' || next == '\t' || next == '\r' || next == '\n') {
          while (at(j) == ' ' || at(j) == '\t') ++j;
          if (non_ascii(at(j)))
            return fail(j, "non-ASCII character after a line-ending backslash");
          skipping = true;
          i_ = j;
        } else {
          skipping = false;
          i_ = j + 1;
        }
      } else if (non_ascii(c) && skipping) {
        skipping = false;
        escape_code_point();
      } else {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') skipping = false;
        ++i_;
      }
    }
  }

  void escape_code_point() {
    const auto lead = static_cast<unsigned char>(text_[i_]);
    const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (i_ + n > text_.size() || !platform::is_valid_utf8(text_.substr(i_, n))) {
      ++i_;  // the parser rejects malformed UTF-8 before it classifies anything
      return;
    }
    std::uint32_t cp = n == 2 ? lead & 0x1Fu : n == 3 ? lead & 0x0Fu : lead & 0x07u;
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text_[i_ + k]) & 0x3Fu);
    out_.append(text_.substr(copied_, i_ - copied_));
    out_.append(fmt::format("\\U{:08X}", cp));
    i_ += n;
    copied_ = i_;
  }

  std::string_view text_;
  std::size_t i_ = 0;
  Expect expect_ = Expect::Key;
  bool in_header_ = false;
  std::vector<Nest> nest_;
  std::string out_;
  std::size_t copied_ = 0;  // text_[0, copied_) is in out_
  TextGuard result_;
};

}  // namespace

Result<AgentConfig> parse_agent_config_toml(std::string_view text) {
  TextGuard guard = TomlTextGuard(text).run();
  if (guard.error) return std::move(*guard.error);
  if (guard.rewritten) text = *guard.rewritten;
  toml::parse_result document = toml::parse(text);
  if (!document) {
    const toml::parse_error& error = document.error();
    const toml::source_position at = error.source().begin;
    return Error(fmt::format("{} at line {} column {}", error.description(), at.line, at.column));
  }
  AgentConfig config;
  protocol::ReadError error;
  if (!protocol::read_held(held(document.table()), protocol::HeldFlavor::Toml, config, error))
    return Error(mapping_error_text(error));
  return config;
}

// ------------------------------------------------------------------ loading

Status validate_agent_config(const AgentConfig& config) {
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

Result<std::string> read_config_file(const std::filesystem::path& path) {
  std::string text;
  const std::error_code ec = platform::read_regular_file(path, text, kMaxConfigBytes);
  if (ec == platform::FileRefusal::too_large) return Error("file is larger than 1 MiB");
  if (ec) return Error::from_system(ec);
  return text;
}

namespace {

Result<AgentConfig> config_from_read(const std::filesystem::path& path, Result<std::string> read) {
  const std::string shown = platform::path_text(path);
  if (!read) return std::move(read).error().context(fmt::format("Failed to read config file: {}", shown));
  const std::string& text = *read;
  if (!platform::is_valid_utf8(text))
    return Error("stream did not contain valid UTF-8")
        .context(fmt::format("Failed to read config file: {}", shown));

  Result<AgentConfig> config = parse_agent_config_toml(text);
  if (!config) return std::move(config).context(fmt::format("Failed to parse config file: {}", shown));
  if (Status valid = validate_agent_config(*config); !valid) return std::move(valid).error();
  return config;
}

}  // namespace

namespace {

// The bytes, or the read failure as read_config_file words it.
Result<std::string> read_outcome(std::error_code ec, std::string bytes) {
  if (ec == platform::FileRefusal::too_large) return Error("file is larger than 1 MiB");
  if (ec) return Error::from_system(ec);
  return bytes;
}

std::string refusal_text(std::string_view what, const platform::OwnedRead& owned) {
  if (owned.refused_link) return fmt::format("{} {} is a link or junction", what, platform::path_text(owned.refused));
  return fmt::format("{} {} is owned by {}, not by SYSTEM, Administrators, TrustedInstaller or this process's account",
                     what, platform::path_text(owned.refused), owned.refused_owner);
}

}  // namespace

ConfigRead read_default_config(const std::filesystem::path& path) {
  ConfigRead result;
  platform::OwnedRead owned;
  const std::error_code ec = platform::read_owned_file(path, kMaxConfigBytes, platform::Vouch::FileAndFolders, owned);
  result.missing = owned.missing;
  if (!ec && !owned.trusted) {
    result.refused = refusal_text(owned.refused == path ? "the file" : "the folder", owned);
    result.text = Error(*result.refused);
  } else {
    result.text = read_outcome(ec, std::move(owned.bytes));
  }
  return result;
}

Result<AgentConfig> load_owned_config(const std::filesystem::path& path) {
  platform::OwnedRead owned;
  const std::error_code ec = platform::read_owned_file(path, kMaxConfigBytes, platform::Vouch::File, owned);
  if (!ec && !owned.trusted) return Error(refusal_text("Config file", owned));
  return config_from_read(path, read_outcome(ec, std::move(owned.bytes)));
}

Result<AgentConfig> load_agent_config(const std::filesystem::path& path, const ConfigRead& read) {
  return config_from_read(path, read.text);
}

Result<AgentConfig> load_agent_config(const std::filesystem::path& path) {
  return config_from_read(path, read_config_file(path));
}

// ------------------------------------------------------------------ writing

namespace {

// A TOML basic string: reads back as exactly the same text.
void append_toml_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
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
    w.optional_string("start_command", p.start_command);
  }
  return std::move(w).finish();
}

AgentConfig sample_agent_config() {
  AgentConfig config;
  config.server.url = server_address::default_server_url();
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
