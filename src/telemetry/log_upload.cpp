#include "telemetry/log_upload.h"

#include <algorithm>
#include <string>

#include "core/async_lock.h"
#include "core/logging.h"
#include "platform/blocking.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/timefmt.h"
#include "platform/utf8.h"
#include "protocol/agent_message.h"
#include "protocol/record.h"

namespace kestrum {

namespace {

constexpr std::string_view kTarget = "kestrum_agent::log_upload";
constexpr auto kWindow = std::chrono::hours(48);

// log_upload_state.json.
struct UploadState {
  std::optional<std::string> last_uploaded;
};

constexpr auto describe(protocol::Type<UploadState>) {
  using namespace protocol;
  return record<UploadState>("UploadState", opt("last_uploaded", &UploadState::last_uploaded));
}

std::optional<protocol::Timestamp> read_last_uploaded(const std::filesystem::path& path) {
  std::string text;
  if (platform::read_file(path, text) || !platform::is_valid_utf8(text)) return std::nullopt;
  Result<UploadState> state = protocol::read_json<UploadState>(text);
  if (!state || !state->last_uploaded) return std::nullopt;
  return protocol::parse_rfc3339(*state->last_uploaded);
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Roughly what a line adds to the message once written as JSON.
std::size_t wire_size(const protocol::LogLine& line) {
  return line.raw_line.size() + line.message.size() + line.level.size() + 96;
}

// The lines of the three files newer than the cutoff, oldest first, each
// repeat of the line before it dropped.
std::vector<protocol::LogLine> collect_lines(const std::filesystem::path& dir,
                                             std::chrono::system_clock::time_point now,
                                             std::optional<protocol::Timestamp> cutoff) {
  const std::filesystem::path files[] = {
      dir / "agent.log",
      dir / ("agent.log." + utc_date(now)),
      dir / ("agent.log." + utc_date(now - std::chrono::hours(24))),
  };
  std::vector<protocol::LogLine> lines;
  for (const auto& path : files) {
    std::string text;
    if (platform::read_file(path, text)) continue;
    for (protocol::LogLine& line : parse_log_text(text))
      if (!cutoff || line.log_ts > *cutoff) lines.push_back(std::move(line));
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const protocol::LogLine& a, const protocol::LogLine& b) { return a.log_ts < b.log_ts; });
  lines.erase(std::unique(lines.begin(), lines.end(),
                          [](const protocol::LogLine& a, const protocol::LogLine& b) {
                            return a.raw_line == b.raw_line;
                          }),
              lines.end());
  return lines;
}

// Runs of the periodic task and of server requests take turns, so that two
// runs never send the same lines or race on the state file.
AsyncRwLock<bool>& run_turn() {
  static AsyncRwLock<bool> turn{false};
  return turn;
}

}  // namespace

std::filesystem::path upload_state_path(const std::filesystem::path& data_dir) {
  return data_dir / "log_upload_state.json";
}

std::optional<protocol::LogLine> parse_log_line(std::string_view text) {
  const std::string_view raw = trim(text);
  if (raw.empty()) return std::nullopt;
  const auto space = raw.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::optional<protocol::Timestamp> ts = protocol::parse_rfc3339(raw.substr(0, space));
  if (!ts) return std::nullopt;
  std::string_view rest = raw.substr(space + 1);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  rest = rest.substr(0, rest.find("  "));
  const auto word_end = rest.find(' ');
  std::string level = upper(trim(rest.substr(0, word_end)));
  if (level != "ERROR" && level != "WARN" && level != "INFO" && level != "DEBUG" && level != "TRACE")
    return std::nullopt;
  protocol::LogLine line;
  line.log_ts = *ts;
  line.level = std::move(level);
  line.message = word_end == std::string_view::npos ? std::string() : std::string(trim(rest.substr(word_end + 1)));
  line.raw_line = std::string(raw);
  return line;
}

std::vector<protocol::LogLine> parse_log_text(std::string_view text) {
  std::vector<protocol::LogLine> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!platform::is_valid_utf8(line)) continue;
    if (auto parsed = parse_log_line(line)) lines.push_back(std::move(*parsed));
  }
  return lines;
}

boost::asio::awaitable<void> upload_new_log_lines(transport::OutboundSender sender, LogUploadOptions options) {
  auto turn = co_await run_turn().write();
  const std::filesystem::path dir = options.data_dir.empty() ? platform::data_dir() : options.data_dir;
  const auto now = options.now ? options.now() : std::chrono::system_clock::now();
  const std::filesystem::path state_path = upload_state_path(dir);

  std::vector<protocol::LogLine> lines = co_await platform::run_blocking([&] {
    std::optional<protocol::Timestamp> cutoff = read_last_uploaded(state_path);
    if (cutoff) cutoff = std::max(*cutoff, protocol::Timestamp(now - kWindow));
    return collect_lines(dir, now, cutoff);
  });
  if (lines.empty()) {
    logging::info(kTarget, "log_upload: no new lines to upload");
    co_return;
  }
  logging::info(kTarget, "log_upload: uploading {} lines ({} -> {})", lines.size(), lines.front().log_ts.to_rfc3339(),
                lines.back().log_ts.to_rfc3339());

  // Oldest first, one bounded message at a time; the state follows each
  // message that entered the queue, so a session lost half-way resumes after
  // what was queued.
  auto next = lines.begin();
  while (next != lines.end()) {
    protocol::LogUploadPayload payload;
    std::size_t bytes = 0;
    while (next != lines.end() && payload.lines.size() < options.max_lines_per_message &&
           (payload.lines.empty() || bytes + wire_size(*next) <= options.max_bytes_per_message)) {
      bytes += wire_size(*next);
      payload.lines.push_back(std::move(*next++));
    }
    payload.from_timestamp = payload.lines.front().log_ts;
    payload.to_timestamp = payload.lines.back().log_ts;
    const protocol::Timestamp sent_up_to = payload.to_timestamp;
    // Built outside the co_await: GCC 12 destroys temporaries of an awaited
    // call's arguments twice.
    protocol::AgentMessage message = protocol::AgentMessage::LogUpload{std::move(payload)};
    if (!co_await sender.push(std::move(message))) {
      logging::warn(kTarget, "log_upload: WebSocket channel closed, skipping");
      co_return;
    }
    const std::string state = protocol::write_json(UploadState{sent_up_to.to_rfc3339()});
    // A state that cannot be written only means these lines may go again.
    co_await platform::run_blocking([&] { (void)platform::replace_file(state_path, state); });
  }
}

}  // namespace kestrum
