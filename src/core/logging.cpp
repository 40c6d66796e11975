#include "core/logging.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "core/data_folder.h"
#include "platform/append_file.h"
#include "platform/console.h"
#include "platform/dir_security.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/utf8.h"
#include "platform/timefmt.h"

namespace kestrum::logging {

namespace {

constexpr std::string_view kTarget = "kestrum_agent::logging";

std::optional<Level> parse_level(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-'))
      return false;
  return true;
}

// A directive target covers itself and every module path below it.
bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive)
    return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "  OFF";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = text.substr(start, comma - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    start = comma + 1;
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        filter.default_level_ = *level;
      } else if (valid_target(part)) {
        filter.directives_.push_back({std::string(part), Level::Trace});
      } else {
        return std::nullopt;
      }
    } else {
      const std::string_view target = part.substr(0, eq);
      const auto level = parse_level(part.substr(eq + 1));
      if (!level || !valid_target(target)) return std::nullopt;
      filter.directives_.push_back({std::string(target), *level});
    }
    any = true;
  }
  if (!any) return std::nullopt;
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const Directive& d : directives_)
    if (covers(d.target, target)) return level <= d.level;
  return level <= default_level_;
}

std::string escape_controls(std::string_view text) {
  const auto plain = [](unsigned char c) { return c >= 0x20 && c != 0x7F && c != 0xC2 && c != 0xE2; };
  if (std::all_of(text.begin(), text.end(), [&](char c) { return plain(static_cast<unsigned char>(c)); }))
    return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      // U+0080..U+009F: NEL ends a line for some readers, CSI starts a
      // terminal sequence.
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", next(1));
      ++i;
    } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", 0x2000 + (next(2) - 0x80));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

namespace {

std::string line_of(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                    std::string_view message, std::span<const Field> fields, bool with_target, bool color) {
  std::string line;
  line.reserve(64 + target.size() + message.size());
  if (color) line.append("\x1b[2m");
  line.append(utc_timestamp_micros(time));
  if (color) line.append("\x1b[0m");
  line.push_back(' ');
  if (color) line.append(level_color(level));
  line.append(level_text(level));
  if (color) line.append("\x1b[0m");
  line.push_back(' ');
  if (with_target) {
    line.append(target);
    line.append(": ");
  }
  line.append(message);
  for (const Field& f : fields) {
    line.push_back(' ');
    if (color) line.append("\x1b[3m");
    line.append(f.name);
    if (color) line.append("\x1b[0m");
    line.push_back('=');
    line.append(f.value);
  }
  line.push_back('\n');
  return line;
}

}  // namespace

std::optional<std::string_view> file_line_target(std::string_view line) {
  // "YYYY-MM-DDTHH:MM:SS.ffffffZ", a blank, the level, a blank.
  constexpr std::size_t kStampWidth = 27;
  constexpr std::size_t kLevelWidth = 5;
  constexpr std::size_t kTargetAt = kStampWidth + 1 + kLevelWidth + 1;
  if (line.size() <= kTargetAt || line[kStampWidth - 1] != 'Z' || line[kStampWidth] != ' ' ||
      line[kTargetAt - 1] != ' ')
    return std::nullopt;
  const std::string_view level = line.substr(kStampWidth + 1, kLevelWidth);
  bool known = false;
  for (const Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
    known = known || level == level_text(l);
  if (!known) return std::nullopt;
  const std::string_view rest = line.substr(kTargetAt);
  const auto end = rest.find(": ");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  const std::string_view target = rest.substr(0, end);
  if (target.find(' ') != std::string_view::npos) return std::nullopt;
  return target;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool with_target, bool color) {
  return line_of(time, level, target, message, std::span<const Field>(fields.begin(), fields.size()), with_target,
                 color);
}

// The background writer of the daily file: lines are queued by the logging
// threads and appended by one thread, which switches files when the UTC date
// of the lines changes.
class FileWriter {
 public:
  // `warn`: logs what the writer did about the day's file; called on the
  // writer thread.
  FileWriter(std::filesystem::path dir, std::size_t capacity, std::function<void(std::string)> warn)
      : dir_(std::move(dir)), capacity_(capacity), warn_(std::move(warn)), thread_([this] { run(); }) {}

  ~FileWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  // Never waits for the disk: a full queue drops the line.
  void push(std::string date, std::string line) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= capacity_) return;
      queue_.push_back({std::move(date), std::move(line)});
    }
    cv_.notify_one();
  }

  // Waits until every line queued so far is in the file.
  void flush() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return queue_.empty() && !writing_; });
  }

 private:
  struct Item {
    std::string date;
    std::string line;
  };

 private:
  void run() {
    std::deque<Item> batch;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        writing_ = false;
        if (queue_.empty()) drained_.notify_all();
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty() && stopping_) return;
        batch.swap(queue_);
        writing_ = true;
      }
      for (Item& item : batch) write(item);
      batch.clear();
    }
  }

  void write(const Item& item) {
    if (item.date != open_date_ || !file_.is_open()) {
      file_.close();
      open_date_ = item.date;
      // A file that cannot be opened loses its lines; the next line tries again.
      if (!open_day(dir_ / ("agent.log." + item.date))) return;
    }
    // One append per line: the agent service and a console command may write
    // the same file at once, and whole lines must not interleave.
    (void)file_.append(item.line);
  }

  // What someone else left under the day's name (a link to a file of the
  // system's, a file he can read or lock) is moved aside, never written;
  // a name he fills again each time is given up for the line.
  bool open_day(const std::filesystem::path& path) {
    for (int round = 0; round < kOpenRounds; ++round) {
      const std::error_code ec = file_.open(path);
      if (!ec) return true;
      if (ec.category() != platform::append_refusal_category()) return false;
      std::filesystem::path aside;
      const std::error_code moved = data_folder::claim_untrusted_name(
          path, [&path](const std::filesystem::path& to) { return platform::move_aside(path, to); }, aside);
      // Said once a day: the warning is itself a line for this file.
      if (moved) {
        if (std::exchange(refused_date_, open_date_) != open_date_)
          warn_(fmt::format("Log file {} is {} and could not be moved aside: {}", platform::path_text(path),
                            ec.message(), platform::system_error_text(moved)));
        return false;
      }
      warn_(fmt::format("Log file {} is {}; moved aside to {}", platform::path_text(path), ec.message(),
                        platform::path_text(aside)));
    }
    return false;
  }

  static constexpr int kOpenRounds = 3;

  std::filesystem::path dir_;
  std::size_t capacity_;
  std::function<void(std::string)> warn_;
  std::string refused_date_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable drained_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  bool writing_ = false;
  platform::AppendFile file_;
  std::string open_date_;
  std::thread thread_;
};

Logger::Logger(Options options)
    : filter_(std::move(options.filter)),
      console_(options.console),
      color_(options.color),
      clock_(options.clock ? std::move(options.clock) : Clock(&std::chrono::system_clock::now)) {
  if (options.log_dir)
    writer_ = std::make_unique<FileWriter>(*options.log_dir, options.queue_capacity, [this](std::string message) {
      if (enabled(Level::Warn, kTarget)) log(Level::Warn, kTarget, message);
    });
}

Logger::~Logger() = default;

void Logger::flush() {
  if (writer_) writer_->flush();
}

void Logger::log(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
  const auto now = clock_();
  const std::string text = escape_controls(message);
  std::vector<Field> escaped;
  escaped.reserve(fields.size());
  for (const Field& f : fields) escaped.push_back({f.name, escape_controls(f.value)});
  if (console_) platform::write_stdout(line_of(now, level, target, text, escaped, false, color_));
  if (writer_) writer_->push(utc_date(now), line_of(now, level, target, text, escaped, true, false));
}

namespace {
std::atomic<std::shared_ptr<Logger>> g_current;
std::mutex g_install_mutex;
}  // namespace

LoggerUse::LoggerUse() : logger_(g_current.load()) {}

LoggerUse::~LoggerUse() = default;

void install(std::unique_ptr<Logger> logger) {
  std::lock_guard lock(g_install_mutex);
  std::shared_ptr<Logger> replaced = g_current.exchange(std::shared_ptr<Logger>(std::move(logger)));
  // Threads that took the replaced logger before the exchange may still be
  // writing with it; no thread can take it any more.
  while (replaced && replaced.use_count() > 1) std::this_thread::yield();
  std::atomic_thread_fence(std::memory_order_acquire);
  replaced.reset();  // writes out its queued lines
}

WriterGuard::~WriterGuard() { install(nullptr); }

void flush() {
  std::lock_guard lock(g_install_mutex);
  const LoggerUse use;
  if (Logger* l = use.get()) l->flush();
}

namespace {

// `unusable`: why a folder the command needed cannot hold the daily file
// (logged once the console is set up); nothing when the folder is simply
// not there for a command that only reads.
std::unique_ptr<WriterGuard> set_up(bool use_dir, const std::optional<std::string>& unusable) {
  const std::filesystem::path dir = platform::data_dir();
  std::optional<Filter> filter;
  if (auto text = platform::get_env(kFilterVariable)) filter = Filter::parse(*text);
  if (!filter) filter = Filter::parse(kDefaultFilter);

  const auto no_color = platform::get_env("NO_COLOR");
  const bool color = !no_color || no_color->empty();
  if (color) platform::enable_console_colors();

  Logger::Options options{.filter = std::move(*filter), .console = true, .color = color};
  const std::string dir_text = platform::path_text(dir);
  if (!use_dir) {
    install(std::make_unique<Logger>(std::move(options)));
    if (unusable)
      event(Level::Warn, kTarget, "could not create log directory; continuing with stdout-only logging",
            {{"log_dir", dir_text}, {"error", *unusable}});
    return nullptr;
  }
  options.log_dir = dir;
  install(std::make_unique<Logger>(std::move(options)));
  event(Level::Info, kTarget, "agent file logging initialized", {{"log_dir", dir_text}});
  return std::make_unique<WriterGuard>();
}

}  // namespace

std::unique_ptr<WriterGuard> init_logging() {
  // Whoever could have put the folder there could also have put a link to
  // another file under the day's name: the file is opened only in a folder
  // that is the agent's own as it is.
  return set_up(data_folder::usable_as_is(platform::data_dir()), std::nullopt);
}

std::unique_ptr<WriterGuard> init_logging_in_taken_folder(const std::optional<std::string>& not_taken) {
  if (not_taken) return set_up(false, not_taken);
  return set_up(data_folder::usable_as_is(platform::data_dir()), std::string("not a folder of a trusted owner"));
}

}  // namespace kestrum::logging
