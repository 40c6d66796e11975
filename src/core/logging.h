// Structured logging: each event has a level, a target (the module path of
// the code that emits it), a message and named fields. Events go to the
// console and to the daily file "agent.log.YYYY-MM-DD" in the data directory.
//
// The filter comes from KESTRUM_LOG when it holds a valid directive string,
// else "info,kestrum_agent=info". Directives are comma-separated, each
// "level" (the default for every target) or "target=level" (that target and
// the targets below it, the longest match winning); levels are off, error,
// warn, info, debug and trace.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kestrum::logging {

inline constexpr std::string_view kFilterVariable = "KESTRUM_LOG";
inline constexpr std::string_view kDefaultFilter = "info,kestrum_agent=info";

enum class Level : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

struct Field {
  std::string_view name;
  std::string value;
};

class Filter {
 public:
  // Nothing when the text is not a valid directive string.
  static std::optional<Filter> parse(std::string_view directives);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: the default
    Level level;
  };
  std::vector<Directive> directives_;  // longest target first
  Level default_level_ = Level::Off;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// One formatted line, ended by a line feed.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool with_target, bool color);

// The target of one line of the daily file, read by the layout that the
// file output writes (the timestamp, the level right-aligned in five
// characters, the target and ": "); nothing for a line of another shape.
std::optional<std::string_view> file_line_target(std::string_view line);

// A logged event is one line, whatever outside text it carries (a server's
// reply, a file or host name, a tray client's line), and the log is uploaded
// as the agent's own: control characters are written as escapes ("\n",
// "\r", "\t", "\x1b", "\u{85}", "\u{2028}"), so no text can forge a line
// or move a reader's terminal. Every message and field value passes here.
std::string escape_controls(std::string_view text);

class FileWriter;

class Logger {
 public:
  struct Options {
    Filter filter;
    bool console = true;
    bool color = false;
    // The folder of the daily files; none for console only.
    std::optional<std::filesystem::path> log_dir;
    Clock clock;  // system_clock::now when empty
    std::size_t queue_capacity = 128'000;
  };
  explicit Logger(Options options);
  ~Logger();  // writes out the queued lines and ends the writer thread

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  void log(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
  bool has_file() const { return writer_ != nullptr; }
  // Returns once every line logged so far is in the daily file.
  void flush();

 private:
  Filter filter_;
  bool console_;
  bool color_;
  Clock clock_;
  std::unique_ptr<FileWriter> writer_;
};

// Owns the process's logger while file output is active: dropping it writes
// out what is still queued and ends the writer thread.
class WriterGuard {
 public:
  WriterGuard() = default;
  ~WriterGuard();
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
};

// Sets up the process's logging first thing: console output, and the daily
// file when the data folder is already there as the agent's own (a real
// folder of a trusted owner, see data_folder::usable_as_is). Returns a guard
// when the daily file is in use, nothing in the console-only fallback.
std::unique_ptr<WriterGuard> init_logging();

// For a command that writes to the data folder, instead of init_logging and
// once data_folder::take has run on it: the daily file, or, when the folder
// could not be taken (`not_taken`: why), the console alone with the warning
// that names the reason.
std::unique_ptr<WriterGuard> init_logging_in_taken_folder(const std::optional<std::string>& not_taken);

// The process's logger while it is held; nullptr before init_logging (events
// are then dropped). Any thread may log while another installs a logger: the
// replaced one is destroyed only once no thread holds it any more.
class LoggerUse {
 public:
  LoggerUse();
  ~LoggerUse();
  LoggerUse(const LoggerUse&) = delete;
  LoggerUse& operator=(const LoggerUse&) = delete;
  Logger* get() const { return logger_.get(); }

 private:
  std::shared_ptr<Logger> logger_;
};

// For tests and the service bodies: installs a logger of one's own. Returns
// once the replaced logger has written out its lines.
void install(std::unique_ptr<Logger> logger);
// The process's logger's flush(), for a process about to end at once.
void flush();

inline bool enabled(Level level, std::string_view target) {
  const LoggerUse use;
  return use.get() != nullptr && use.get()->enabled(level, target);
}

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  const LoggerUse use;
  if (Logger* l = use.get(); l != nullptr && l->enabled(level, target)) l->log(level, target, message, fields);
}

// An argument built only when its line is written: arguments are evaluated
// before the call, so one that is costly to build (the diagnostic text of a
// large message) would be built even when its level is filtered out.
template <typename Make>
struct Lazy {
  Make make;
};
template <typename Make>
Lazy<Make> lazy(Make make) {
  return Lazy<Make>{std::move(make)};
}

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  const LoggerUse use;
  if (Logger* l = use.get(); l != nullptr && l->enabled(level, target))
    l->log(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Error, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Info, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Trace, target, f, std::forward<Args>(a)...);
}

}  // namespace kestrum::logging

template <typename Make>
struct fmt::formatter<kestrum::logging::Lazy<Make>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(const kestrum::logging::Lazy<Make>& value, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", value.make());
  }
};
