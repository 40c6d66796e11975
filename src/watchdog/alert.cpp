/*
 * Gathers what the watchdog's alert carries and sends it. read_log_tail picks the newest log file,
 * tail_bytes reads at most its last 256 KiB starting at a line boundary, and last_lines keeps 50
 * lines with the agent's own ahead of the watchdog's. alert_body packs the attempt count, the
 * failure sentence and the tail into JSON, and post_watchdog_alert sends that as one POST with a
 * bearer key, addressed by the agent id kept in the data folder. The key is fetched through the
 * options' callable at each post, and a missing key, unreadable id or failed request comes back as
 * an Error.
 */
#include "watchdog/alert.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/server_address.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/utf8.h"
#include "protocol/json_writer.h"
#include "protocol/uuid.h"
#include "session/enroll.h"

namespace kestrum::watchdog {

namespace fs = std::filesystem;

namespace {

// Both limits bound the alert: at most 50 lines, taken from at most 256 KiB read off the end of
// the file, so a huge log still costs only a bounded read.
constexpr std::size_t kTailLines = 50;
constexpr std::uint64_t kTailBytes = 256 * 1024;

// The newest entry whose name passes; the first listed wins a tie. The
// listing stops at the first entry that cannot be read.
std::optional<fs::path> newest(const fs::path& folder, const std::function<bool(const fs::path&)>& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A missing or unreadable folder yields no file, which sends read_log_tail on to the daily-log
  // fallback.
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type best_time;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error ends the scan but keeps the best entry found so far.
    if (ec) break;
    if (!keep(it->path())) continue;
    const fs::file_time_type t = it->last_write_time(ec);
    if (ec) break;
    // Only a strictly newer time replaces the best, so with equal times the entry listed earlier
    // stays.
    if (!best || t > best_time) {
      best = it->path();
      best_time = t;
    }
  }
  return best;
}

bool has_log_extension(const fs::path& p) {
  const std::string name = platform::path_text(p.filename());
  const auto dot = name.rfind('.');
  // dot == 0 rejects a bare ".log"; the extension must be exactly "log", so "agent.log" passes
  // while "agent.log.1" and "agent.LOG" do not.
  if (dot == std::string::npos || dot == 0 || name == "..") return false;
  return name.substr(dot + 1) == "log";
}

// A line the watchdog wrote itself: the logger's target names it.
bool watchdog_line(std::string_view line) {
  constexpr std::string_view kWatchdog = "kestrum_agent::watchdog";
  const std::optional<std::string_view> target = logging::file_line_target(line);
  // The target must be the watchdog's own or one nested below it:
  // "kestrum_agent::watchdog::monitor" matches, "kestrum_agent::watchdogx" does not, and a line
  // with no readable target counts as the agent's.
  return target && target->starts_with(kWatchdog) &&
         (target->size() == kWatchdog.size() || target->substr(kWatchdog.size()).starts_with("::"));
}

// The last 50 lines, the agent's own first: after a run of failed alerts the
// watchdog's lines would otherwise push out the agent's errors that explain
// the outage. The lines keep their order.
std::string last_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A CR before the newline is dropped so CRLF logs give the same lines; a trailing newline adds
    // no empty last line.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::vector<bool> keep(lines.size(), false);
  std::size_t kept = 0;
  // The first pass takes non-watchdog lines from the end, the second fills the rest with watchdog
  // lines: 30 agent and 40 watchdog lines keep all 30 plus the newest 20 watchdog ones, while 80
  // agent lines keep their last 50 and no watchdog line.
  for (const bool own : {true, false})
    for (std::size_t i = lines.size(); i-- > 0 && kept < kTailLines;)
      if (!keep[i] && watchdog_line(lines[i]) != own) {
        keep[i] = true;
        ++kept;
      }
  std::string out;
  bool first = true;
  // Kept lines are rejoined in file order with bare newlines and none at the end.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!keep[i]) continue;
    if (!first) out.push_back('\n');
    first = false;
    out.append(lines[i]);
  }
  return out;
}

// The file's last 256 KiB at most, from the first whole line in them.
std::optional<std::string> tail_bytes(const fs::path& file) {
  std::string bytes;
  // One byte past the window is requested, so a size above 256 KiB shows the file was longer; a
  // failed read gives nullopt and so an empty tail.
  if (platform::read_file_tail(file, kTailBytes + 1, bytes)) return std::nullopt;
  if (bytes.size() > kTailBytes) {
    // The first byte lies before the window; it tells whether the window
    // starts a line. Nothing leads with half a line or half a character.
    const auto nl = bytes.find('\n');
    // Example: a 1 MiB file gives 262145 bytes, and a first newline at offset 40 removes 41 of
    // them; a window with no newline at all is emptied.
    bytes.erase(0, nl == std::string::npos ? bytes.size() : nl + 1);
  }
  return bytes;
}

std::string daily_log_tail(const fs::path& data_dir) {
  // Daily files are matched by the "agent.log." prefix alone, and the one written last is used.
  const auto file = newest(data_dir, [](const fs::path& p) { return platform::path_text(p.filename()).rfind("agent.log.", 0) == 0; });
  if (!file) return {};
  const std::optional<std::string> bytes = tail_bytes(*file);
  if (!bytes) return {};
  // Here invalid UTF-8 is replaced rather than discarding the whole tail.
  return last_lines(platform::to_utf8_lossy(*bytes));
}

}  // namespace

std::string read_log_tail(const fs::path& data_dir) {
  if (const auto file = newest(data_dir / "logs", has_log_extension)) {
    const std::optional<std::string> bytes = tail_bytes(*file);
    // Once a file is found in "logs" the daily fallback is never tried: an unreadable file or one
    // with invalid UTF-8 gives an empty tail.
    if (!bytes || !platform::is_valid_utf8(*bytes)) return {};
    return last_lines(*bytes);
  }
  return daily_log_tail(data_dir);
}

std::string alert_body(std::uint32_t restart_attempts, const std::string& last_error, const std::string& log_tail) {
  // The keys are written in sorted order by hand, so a new key must be slotted in alphabetically.
  std::string out = "{\"last_error\":";
  protocol::json::append_string(out, last_error);
  out.append(",\"log_tail\":");
  protocol::json::append_string(out, log_tail);
  out.append(",\"restart_attempts\":");
  protocol::json::append_u64(out, restart_attempts);
  out.push_back('}');
  return out;
}

AlertOptions default_alert_options() {
  AlertOptions options;
  options.server_url = server_address::default_server_url();
  options.data_dir = platform::data_dir();
  // The key is read at each post, not here, so a key stored after the watchdog started is still
  // found.
  options.agent_key = [] { return enroll::read_agent_key(); };
  return options;
}

Task<Status> post_watchdog_alert(std::uint32_t restart_attempts, std::string last_error, std::string log_tail,
                                 const AlertOptions& options) {
  const std::optional<std::string> key = options.agent_key();
  // The monitor's poll compares the message with kNoAgentKeyError to log this case once per start,
  // so the text must stay exactly that constant.
  if (!key) co_return Error(std::string(kNoAgentKeyError));
  const std::string base = server_address::base_address_of(options.server_url);

  std::string id_text;
  if (platform::read_file(options.data_dir / "agent-id.txt", id_text) || !platform::is_valid_utf8(id_text))
    co_return Error("agent-id.txt not found; agent may never have connected");
  // The id goes into the request's path: only a UUID may.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!id_text.empty() && blank(id_text.back())) id_text.pop_back();
  // Trimming both ends lets an id file with a trailing newline or padding still parse.
  id_text.erase(0, std::find_if_not(id_text.begin(), id_text.end(), blank) - id_text.begin());
  Result<protocol::Uuid> id = protocol::Uuid::parse(id_text);
  // A malformed id reports the same message as a missing file.
  if (!id) co_return Error("agent-id.txt not found; agent may never have connected");

  http::ClientOptions client_options;
  client_options.timeout = options.timeout;
  client_options.tls = options.tls;
  client_options.proxies = options.proxies;
  Result<http::Client> client = http::Client::create(std::move(client_options));
  if (!client) co_return std::move(client).error().context("Failed to build HTTP client");

  // The path takes the parsed UUID's own text, not the file's, so only that form reaches the URL.
  http::Request request = http::json_post(fmt::format("{}/api/agents/{}/watchdog-alert", base, id->to_string()),
                                          alert_body(restart_attempts, last_error, log_tail));
  request.headers.push_back({"Authorization", "Bearer " + *key});
  Result<http::Response> response = co_await client->send(std::move(request));
  if (!response) co_return std::move(response).error().context("HTTP POST to watchdog-alert endpoint failed");
  if (response->is_success()) co_return ok_status();
  Result<std::string> body = co_await response->text();
  // When the error body cannot be read, the message ends after the colon.
  co_return Error(fmt::format("Server returned {} posting watchdog alert: {}", response->status_text(),
                              body ? http::logged_body(*body) : std::string_view()));
}

}  // namespace kestrum::watchdog
