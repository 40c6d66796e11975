#include "telemetry/log_upload.h"

#include <algorithm>
#include <deque>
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

// The event lines of one log file, read a piece at a time.
class LineSource {
 public:
  // `finished`: nothing writes the file any more, so a last line without its
  // line feed is whole. A line longer than `max_line` bytes is skipped: it
  // could never go into a message.
  LineSource(const std::filesystem::path& path, bool finished, std::optional<protocol::Timestamp> cutoff,
             std::size_t max_line)
      : finished_(finished), cutoff_(cutoff), max_line_(max_line) {
    if (!file_.open(path)) advance();
  }

  // The next line newer than the cutoff, or nothing at the end.
  std::optional<protocol::LogLine>& head() { return head_; }
  void advance() {
    head_.reset();
    std::string_view text;
    for (Piece piece; (piece = next_piece(text)) != Piece::End;) {
      if (!text.empty() && text.back() == '\r' && piece == Piece::Line) text.remove_suffix(1);
      std::optional<protocol::LogLine> line;
      if (platform::is_valid_utf8(text)) line = parse_log_line(text);
      if (piece == Piece::Unfinished) {
        // The line being written may carry the time of the lines before it,
        // so from that time on nothing goes this run: the resume point never
        // passes a line that is not whole yet.
        held_from_ = line ? std::optional(line->log_ts) : last_ts_;
        return;
      }
      if (!line) continue;
      last_ts_ = line->log_ts;
      if (cutoff_ && !(line->log_ts > *cutoff_)) continue;
      head_ = std::move(line);
      return;
    }
  }
  // Set once the file ends in a line still being written: its time.
  const std::optional<protocol::Timestamp>& held_from() const { return held_from_; }

 private:
  enum class Piece { Line, Unfinished, End };

  Piece next_piece(std::string_view& text) {
    while (true) {
      const auto feed = buffer_.find('\n', scan_);
      if (feed != std::string::npos) {
        text = std::string_view(buffer_).substr(start_, feed - start_);
        start_ = scan_ = feed + 1;
        if (!skipping_ && text.size() <= max_line_) return Piece::Line;
        skipping_ = false;
        continue;
      }
      buffer_.erase(0, start_);
      start_ = 0;
      if (buffer_.size() > max_line_) {
        skipping_ = true;
        buffer_.clear();
      }
      scan_ = buffer_.size();
      if (at_end_) {
        if (buffer_.empty() || skipping_) return Piece::End;
        text_tail_ = std::move(buffer_);
        buffer_.clear();
        text = text_tail_;
        return finished_ && !read_failed_ ? Piece::Line : Piece::Unfinished;
      }
      char chunk[64 * 1024];
      std::size_t n = 0;
      if (file_.read(chunk, sizeof chunk, n)) read_failed_ = true;
      if (n == 0) at_end_ = true;
      buffer_.append(chunk, n);
    }
  }

  platform::FileReader file_;
  const bool finished_;
  const std::optional<protocol::Timestamp> cutoff_;
  const std::size_t max_line_;
  std::string buffer_;
  std::string text_tail_;
  std::size_t start_ = 0;  // the next line's first byte in buffer_
  std::size_t scan_ = 0;   // where the search for its line feed goes on
  bool skipping_ = false;
  bool at_end_ = false;
  bool read_failed_ = false;
  std::optional<protocol::LogLine> head_;
  std::optional<protocol::Timestamp> last_ts_;
  std::optional<protocol::Timestamp> held_from_;
};

// The new lines of the three files, merged by time one message at a time, so
// that only one message of lines is ever held. The logger writes each file
// in time order; ties go in file order, and a line that repeats the one sent
// just before it is dropped.
class LineMerge {
 public:
  LineMerge(const std::filesystem::path& dir, std::chrono::system_clock::time_point now,
            std::optional<protocol::Timestamp> cutoff, const LogUploadOptions& options)
      : options_(options) {
    // Only today's file is still being written; agent.log is not the
    // logger's and yesterday's file is closed.
    sources_.emplace_back(dir / "agent.log", true, cutoff, options.max_bytes_per_message);
    sources_.emplace_back(dir / ("agent.log." + utc_date(now)), false, cutoff, options.max_bytes_per_message);
    sources_.emplace_back(dir / ("agent.log." + utc_date(now - std::chrono::hours(24))), true, cutoff,
                          options.max_bytes_per_message);
  }

  // The next message's lines, empty at the end. A message ends only where
  // the time rises, so that the state written after it, its newest time,
  // never leaves a line of that time behind.
  std::vector<protocol::LogLine> next_message() {
    std::vector<protocol::LogLine> lines;
    std::size_t bytes = 0;
    std::optional<protocol::Timestamp> newest;
    while (LineSource* source = earliest()) {
      protocol::LogLine& line = *source->head();
      if (const std::optional<protocol::Timestamp> held = held_from(); held && !(line.log_ts < *held)) break;
      if (last_raw_ && line.raw_line == *last_raw_) {
        source->advance();
        continue;
      }
      const bool full = lines.size() >= options_.max_lines_per_message ||
                        bytes + wire_size(line) > options_.max_bytes_per_message;
      if (!lines.empty() && full && *newest < line.log_ts) return lines;
      bytes += wire_size(line);
      if (!newest || *newest < line.log_ts) newest = line.log_ts;
      last_raw_ = line.raw_line;
      lines.push_back(std::move(line));
      source->advance();
    }
    // The last message: what shares the time of a line still being written
    // goes with that line, next run.
    done_ = true;
    if (const std::optional<protocol::Timestamp> held = held_from())
      std::erase_if(lines, [&](const protocol::LogLine& l) { return !(l.log_ts < *held); });
    return lines;
  }

 private:
  LineSource* earliest() {
    if (done_) return nullptr;
    LineSource* best = nullptr;
    for (LineSource& s : sources_)
      if (s.head() && (!best || s.head()->log_ts < best->head()->log_ts)) best = &s;
    return best;
  }
  std::optional<protocol::Timestamp> held_from() const {
    std::optional<protocol::Timestamp> held;
    for (const LineSource& s : sources_)
      if (s.held_from() && (!held || *s.held_from() < *held)) held = s.held_from();
    return held;
  }

  const LogUploadOptions& options_;
  std::deque<LineSource> sources_;  // never moved: each holds its open file
  std::optional<std::string> last_raw_;
  bool done_ = false;
};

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

boost::asio::awaitable<void> upload_new_log_lines(transport::OutboundSender sender, LogUploadOptions options) {
  auto turn = co_await run_turn().write();
  const std::filesystem::path dir = options.data_dir.empty() ? platform::data_dir() : options.data_dir;
  const auto now = options.now ? options.now() : std::chrono::system_clock::now();
  const std::filesystem::path state_path = upload_state_path(dir);

  std::optional<LineMerge> merge;
  std::vector<protocol::LogLine> lines = co_await platform::run_blocking([&] {
    std::optional<protocol::Timestamp> cutoff = read_last_uploaded(state_path);
    if (cutoff) cutoff = std::max(*cutoff, protocol::Timestamp(now - kWindow));
    merge.emplace(dir, now, cutoff, options);
    return merge->next_message();
  });
  if (lines.empty()) {
    logging::info(kTarget, "log_upload: no new lines to upload");
    co_return;
  }

  // Oldest first, one bounded message at a time; the state follows each
  // message that entered the queue, so a session lost half-way resumes after
  // what was queued.
  std::optional<protocol::Timestamp> sent_up_to;
  while (!lines.empty()) {
    // The range of the message's times; a file written across a clock set
    // back may hold them out of order.
    protocol::LogUploadPayload payload;
    const auto [oldest, newest] = std::minmax_element(
        lines.begin(), lines.end(), [](const protocol::LogLine& a, const protocol::LogLine& b) { return a.log_ts < b.log_ts; });
    payload.from_timestamp = oldest->log_ts;
    payload.to_timestamp = newest->log_ts;
    if (!sent_up_to || *sent_up_to < payload.to_timestamp) sent_up_to = payload.to_timestamp;
    logging::info(kTarget, "log_upload: uploading {} lines ({} -> {})", lines.size(),
                  payload.from_timestamp.to_rfc3339(), payload.to_timestamp.to_rfc3339());
    payload.lines = std::move(lines);
    // Built outside the co_await: GCC 12 destroys temporaries of an awaited
    // call's arguments twice.
    protocol::AgentMessage message = protocol::AgentMessage::LogUpload{std::move(payload)};
    if (!co_await sender.push(std::move(message))) {
      logging::warn(kTarget, "log_upload: WebSocket channel closed, skipping");
      co_return;
    }
    const std::string state = protocol::write_json(UploadState{sent_up_to->to_rfc3339()});
    // A state that cannot be written only means these lines may go again.
    lines = co_await platform::run_blocking([&] {
      (void)platform::replace_file(state_path, state);
      return merge->next_message();
    });
  }
}

}  // namespace kestrum
