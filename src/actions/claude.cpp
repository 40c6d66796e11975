#include "actions/claude.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "actions/child.h"
#include "platform/blocking.h"
#include "platform/final_path.h"
#include "platform/system_error.h"
#include "platform/utf8.h"

namespace kestrum::claude {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Characters that a shell between the tool and the system could take for
// its own, in the order they are reported.
constexpr char kForbidden[] = {'&', '|', ';', '`', '$', '(', ')', '<', '>', '\n', '\r'};

fs::path path_of(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// Folders and files are compared as the objects the system opens, not as
// names: a link or junction inside the allowed folder may lead anywhere, and
// one folder has many spellings (letter case, 8.3 short names, a trailing
// dot). Nothing when the folder may be used.
std::optional<std::string> open_working_dir(const std::string& dir_text, const std::string& base_text,
                                            platform::OpenedPath& dir) {
  if (std::error_code ec = dir.open(path_of(dir_text)))
    return fmt::format("[ERROR] Invalid working directory '{}': {}", dir_text, platform::system_error_text(ec));
  platform::OpenedPath base;
  if (std::error_code ec = base.open(path_of(base_text)))
    return fmt::format("[ERROR] Failed to resolve allowed base directory: {}", platform::system_error_text(ec));
  if (!platform::path_within(dir.final_path(), base.final_path()))
    return fmt::format("[ERROR] Working directory '{}' is outside allowed path '{}'", dir_text, base_text);
  if (!dir.is_directory())
    return fmt::format("[ERROR] Working directory '{}' does not exist or is not a directory", dir_text);
  return std::nullopt;
}

// The tool reads what it is given: a file outside the allowed folder, named
// directly or reached through a link, a junction or "..", is not given. Each
// file stays held from its check until the tool has ended, and the tool is
// given the name that reaches the held file, so that nothing swapped in
// after the check (a folder on the way replaced by a link) is read instead.
std::optional<std::string> check_context_files(const std::optional<std::vector<std::string>>& entries,
                                               const platform::OpenedPath& dir, const std::string& base_text,
                                               std::vector<platform::OpenedPath>& kept) {
  platform::OpenedPath base;
  if (std::error_code ec = base.open(path_of(base_text)))
    return fmt::format("[ERROR] Failed to resolve allowed base directory: {}", platform::system_error_text(ec));
  for (const std::string& entry : entries.value_or(std::vector<std::string>{})) {
    const fs::path given = path_of(entry);
    const fs::path resolved = given.is_absolute() ? given : dir.final_path() / given;
    const std::string shown = platform::path_text(resolved);
    std::error_code ec;
    if (!fs::exists(resolved, ec)) return fmt::format("[ERROR] Context file '{}' does not exist", shown);
    platform::OpenedPath file;
    if (file.open(resolved) || file.is_directory())
      return fmt::format("[ERROR] Context file '{}' is not a file", shown);
    if (!platform::path_within(file.final_path(), base.final_path()))
      return fmt::format("[ERROR] Context file '{}' is outside allowed path '{}'", shown, base_text);
    kept.push_back(std::move(file));
  }
  return std::nullopt;
}

std::optional<std::string> task_refusal(std::string_view task, std::size_t max_bytes) {
  if (platform::trim_unicode_space(task).empty()) return "[ERROR] Task cannot be empty";
  if (task.size() > max_bytes) return fmt::format("[ERROR] Task exceeds maximum length of {} characters", max_bytes);
  for (char c : kForbidden)
    if (task.find(c) != std::string_view::npos)
      return fmt::format("[ERROR] Task contains forbidden character '{}' that could be used for command injection",
                         c);
  return std::nullopt;
}

std::string joined_lines(std::string_view bytes) {
  std::string out;
  const std::vector<std::string> lines = output_lines(bytes);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> output_lines(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!platform::is_valid_utf8(line)) break;
    lines.emplace_back(line);
  }
  return lines;
}

// Holds one of the concurrent places from admission to the end of the call,
// however it ends (cancellation included).
class ClaudeExecutor::Admission {
 public:
  explicit Admission(ClaudeExecutor& owner) : owner_(owner) {}
  ~Admission() { owner_.release(); }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

 private:
  ClaudeExecutor& owner_;
};

std::optional<std::string> ClaudeExecutor::take_hourly_start() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(rate_mutex_);
  std::erase_if(rate_limiter_, [&](auto t) { return now - t >= settings_.hour; });
  if (rate_limiter_.size() >= settings_.hourly_limit)
    return fmt::format("[ERROR] Rate limit exceeded: Maximum {} tasks per hour", settings_.hourly_limit);
  // From here the start counts, whatever happens to it later.
  rate_limiter_.push_back(now);
  return std::nullopt;
}

std::optional<std::string> ClaudeExecutor::admit() {
  std::lock_guard lock(active_mutex_);
  if (active_tasks_ >= settings_.concurrency_limit)
    return fmt::format("[ERROR] Concurrent task limit exceeded: Maximum {} tasks", settings_.concurrency_limit);
  ++active_tasks_;
  return std::nullopt;
}

void ClaudeExecutor::release() {
  std::lock_guard lock(active_mutex_);
  if (active_tasks_ > 0) --active_tasks_;
}

asio::awaitable<ClaudeOutcome> ClaudeExecutor::execute_claude_task(ClaudeTaskRequest request) {
  if (auto refused = take_hourly_start()) co_return *refused;
  if (auto refused = admit()) co_return *refused;
  Admission admission(*this);
  const auto start = std::chrono::steady_clock::now();

  const std::string& base_text = settings_.allowed_directory;
  const std::string dir_text = request.working_directory.value_or(base_text);
  // The folder stays open until the tool has ended, so that the folder
  // checked is the one the tool works in.
  platform::OpenedPath dir;
  std::optional<std::string> refused = co_await platform::run_blocking([&] { return open_working_dir(dir_text, base_text, dir); });
  if (refused) co_return *refused;

  if (auto refused_task = task_refusal(request.task, settings_.max_task_bytes)) co_return *refused_task;

  // Held until the tool has ended, as the folder is.
  std::vector<platform::OpenedPath> held_files;
  refused = co_await platform::run_blocking(
      [&] { return check_context_files(request.context_files, dir, base_text, held_files); });
  if (refused) co_return *refused;
  std::vector<std::string> context_files;
  for (const platform::OpenedPath& file : held_files) context_files.push_back(platform::path_text(file.final_path()));

  const std::uint64_t timeout = request.timeout_seconds.value_or(settings_.default_timeout_seconds);
  platform::ProcessSpec spec;
  spec.program = settings_.program;
  for (const platform::OpenedPath& file : held_files) {
    spec.args.push_back("--file");
    spec.args.push_back(platform::path_text(file.name_for_child()));
  }
  spec.args.push_back("--print");
  spec.args.push_back(request.task);
  // The folder that passed the checks, not the text that named it.
  spec.working_dir = dir.name_for_child();
  spec.timeout = actions::seconds_limit(timeout);
  const platform::ProcessOutcome run = co_await actions::run_child(std::move(spec));

  ClaudeTaskResult result;
  result.context_files = std::move(context_files);
  using Kind = platform::ProcessOutcome::Kind;
  switch (run.kind) {
    case Kind::exited: {
      result.output = joined_lines(run.out.bytes);
      if (run.exit_code == 0) {
        result.status = ClaudeTaskStatus::Completed;
      } else {
        result.status = ClaudeTaskStatus::Failed;
        result.error =
            fmt::format("[ERROR] Claude Code exited with code {}: {}", run.exit_code, joined_lines(run.err.bytes));
      }
      break;
    }
    case Kind::timed_out:
      result.status = ClaudeTaskStatus::TimedOut;
      result.error = fmt::format("[ERROR] Claude Code execution timed out after {} seconds", timeout);
      break;
    case Kind::failed_to_start:
    case Kind::refused:
    case Kind::cancelled:
      result.status = ClaudeTaskStatus::Failed;
      result.error = fmt::format("[ERROR] Failed to execute Claude Code: [ERROR] Failed to spawn Claude Code process: {}",
                                 actions::start_error_text(run));
      break;
  }
  result.duration_seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
  co_return result;
}

ClaudeExecutor& process_claude_executor() {
  static ClaudeExecutor executor;
  return executor;
}

}  // namespace kestrum::claude
