#include "telemetry/log_upload.h"

#include <algorithm>
#include <deque>
#include <string>

#include <fmt/format.h>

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

// How far a run read one of the log files: the offset of the first byte
// that is not yet in a queued message, and what tells whether the file found
// under that name next time is still the one that was read. A name alone
// does not: a file replaced by a longer one, or cut and written again past
// the offset, would lose its first lines. States written before these were
// kept lack them.
struct FileRead {
  std::string name;
  std::uint64_t offset = 0;
  std::optional<std::string> file;         // the platform's identity of the file
  std::optional<std::string> before_hash;  // of the bytes just before the offset
};

constexpr auto describe(protocol::Type<FileRead>) {
  using namespace protocol;
  return record<FileRead>("FileRead", req("name", &FileRead::name), req("offset", &FileRead::offset),
                          omit("file", &FileRead::file), omit("before_hash", &FileRead::before_hash));
}

// How many bytes before an offset its hash covers: the last line or lines
// taken, enough to tell a file rewritten in place from the one read.
constexpr std::size_t kHashedBytes = 4096;

// FNV-1a: a short fingerprint, not a defence against a crafted file.
std::string fingerprint(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return fmt::format("{:016x}", h);
}

// log_upload_state.json. The time alone cannot say which lines were sent
// once a clock was set back or a run ended half-way: the offsets can, since
// the logger only appends.
struct UploadState {
  std::optional<std::string> last_uploaded;
  std::optional<std::vector<FileRead>> files;
};

constexpr auto describe(protocol::Type<UploadState>) {
  using namespace protocol;
  return record<UploadState>("UploadState", opt("last_uploaded", &UploadState::last_uploaded),
                             omit("files", &UploadState::files));
}

struct ReadState {
  std::optional<protocol::Timestamp> last_uploaded;
  std::optional<std::vector<FileRead>> files;
};

ReadState read_state(const std::filesystem::path& path) {
  std::string text;
  if (platform::read_file(path, text) || !platform::is_valid_utf8(text)) return {};
  Result<UploadState> state = protocol::read_json<UploadState>(text);
  if (!state) return {};
  ReadState out;
  if (state->last_uploaded) out.last_uploaded = protocol::parse_rfc3339(*state->last_uploaded);
  out.files = std::move(state->files);
  return out;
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

// The event lines of one log file, read a piece at a time from where the
// last run stopped.
class LineSource {
 public:
  // `finished`: nothing writes the file any more, so a last line without its
  // line feed is whole. `known`: how far an earlier run read a file of this
  // name; it goes on from there only when the file is still the one read,
  // and is read from its start otherwise: a line sent twice is better than a
  // line lost. `sent_up_to`: the newest time the state records.
  LineSource(const std::filesystem::path& path, bool finished, std::optional<protocol::Timestamp> cutoff,
             const FileRead* known, std::optional<protocol::Timestamp> sent_up_to)
      : name_(platform::path_text(path.filename())), finished_(finished), cutoff_(cutoff) {
    if (file_.open(path)) return;
    (void)file_.identity(identity_);
    if (known) resume(*known, sent_up_to);
    advance();
  }

  bool is_open() const { return file_.is_open(); }
  // How far this run has taken the file, as the state keeps it.
  FileRead record() { return {name_, position_, identity_, hash_before(position_)}; }
  // The next line newer than the cutoff, or nothing at the end.
  std::optional<protocol::LogLine>& head() { return head_; }

  // Takes the head and reads on to the next.
  void advance() {
    if (head_) position_ = head_end_;
    head_.reset();
    std::string_view text;
    for (Piece piece; (piece = next_piece(text)) != Piece::End;) {
      if (piece == Piece::Unfinished) return;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      std::optional<protocol::LogLine> line;
      if (platform::is_valid_utf8(text)) line = parse_log_line(text);
      if (!line || (cutoff_ && !(line->log_ts > *cutoff_)) || probably_sent(*line)) {
        position_ = piece_end_;
        continue;
      }
      head_ = std::move(line);
      head_end_ = piece_end_;
      return;
    }
  }

 private:
  enum class Piece { Line, Unfinished, End };

  void resume(const FileRead& known, std::optional<protocol::Timestamp> sent_up_to) {
    if (known.file && known.before_hash) {
      if (*known.file == identity_ && hash_before(known.offset) == *known.before_hash && !file_.seek(known.offset))
        buffer_offset_ = position_ = known.offset;
      return;
    }
    // A state from before files were told apart: the lines before its offset
    // were sent if this is the file that was read, which nothing shows now.
    // Of them only those not newer than the state's time are passed over,
    // so a replaced file's lines go unless both forms of the state say sent.
    if (sent_up_to && reaches(known.offset)) {
      unverified_until_ = known.offset;
      sent_up_to_ = sent_up_to;
    }
  }

  bool probably_sent(const protocol::LogLine& line) const {
    return piece_end_ <= unverified_until_ && sent_up_to_ && !(line.log_ts > *sent_up_to_);
  }

  // Whether the file holds at least `offset` bytes.
  bool reaches(std::uint64_t offset) {
    if (offset == 0) return true;
    char byte = 0;
    std::size_t n = 0;
    return !file_.read_at(offset - 1, &byte, 1, n) && n == 1;
  }

  // Of the bytes before `offset`; empty when they cannot all be read (the
  // file is shorter), which matches no recorded hash.
  std::string hash_before(std::uint64_t offset) {
    const std::uint64_t from = offset > kHashedBytes ? offset - kHashedBytes : 0;
    std::string bytes(static_cast<std::size_t>(offset - from), '\0');
    std::size_t n = 0;
    if (file_.read_at(from, bytes.data(), bytes.size(), n) || n != bytes.size()) return {};
    return fingerprint(bytes);
  }

  // A line of any length is returned whole: it goes in a message of its own
  // when it is larger than a message.
  Piece next_piece(std::string_view& text) {
    while (true) {
      const auto feed = buffer_.find('\n', scan_);
      if (feed != std::string::npos) {
        text = std::string_view(buffer_).substr(start_, feed - start_);
        start_ = scan_ = feed + 1;
        piece_end_ = buffer_offset_ + start_;
        return Piece::Line;
      }
      buffer_.erase(0, start_);
      buffer_offset_ += start_;
      start_ = 0;
      scan_ = buffer_.size();
      if (at_end_) {
        if (buffer_.empty()) return Piece::End;
        text_tail_ = std::move(buffer_);
        buffer_.clear();
        buffer_offset_ += text_tail_.size();
        scan_ = 0;
        text = text_tail_;
        piece_end_ = buffer_offset_;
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
  const std::string name_;
  std::string identity_;
  const bool finished_;
  const std::optional<protocol::Timestamp> cutoff_;
  std::string buffer_;
  std::string text_tail_;
  std::uint64_t buffer_offset_ = 0;  // the file offset of buffer_'s first byte
  std::size_t start_ = 0;            // the next line's first byte in buffer_
  std::size_t scan_ = 0;             // where the search for its line feed goes on
  std::uint64_t piece_end_ = 0;      // the file offset just past the last piece
  bool at_end_ = false;
  bool read_failed_ = false;
  std::optional<protocol::LogLine> head_;
  std::uint64_t head_end_ = 0;
  // Where the next run goes on: before the head, which is not taken yet, and
  // before a last line that is still being written.
  std::uint64_t position_ = 0;
  std::uint64_t unverified_until_ = 0;
  std::optional<protocol::Timestamp> sent_up_to_;
};

// One message's lines and how far each file was read once they were taken.
struct MessageLines {
  std::vector<protocol::LogLine> lines;
  std::vector<FileRead> files;
};

// The new lines of the three files, merged by time one message at a time, so
// that only one message of lines is ever held. The logger writes each file
// in time order; ties go in file order, and a line that repeats the one sent
// just before it is dropped. A file written across a clock set back keeps
// its own order.
class LineMerge {
 public:
  // A file the state knows goes on from its offset, whatever the times of
  // its new lines, while it is still the file that was read; one it does not
  // know yet is new since the state was written, or the state predates the
  // offsets and only its time tells.
  LineMerge(const std::filesystem::path& dir, std::chrono::system_clock::time_point now, const ReadState& state,
            const LogUploadOptions& options)
      : options_(options) {
    const protocol::Timestamp window_start(now - kWindow);
    std::optional<protocol::Timestamp> cutoff;
    if (state.files)
      cutoff = window_start;
    else if (state.last_uploaded)
      cutoff = std::max(*state.last_uploaded, window_start);
    const auto known = [&](const std::string& name) -> const FileRead* {
      if (!state.files) return nullptr;
      for (const FileRead& f : *state.files)
        if (f.name == name) return &f;
      return nullptr;
    };
    // Only today's file is still being written; agent.log is not the
    // logger's and yesterday's file is closed.
    const std::string names[] = {"agent.log", "agent.log." + utc_date(now),
                                 "agent.log." + utc_date(now - std::chrono::hours(24))};
    for (const std::string& name : names)
      sources_.emplace_back(dir / name, name != names[1], cutoff, known(name), state.last_uploaded);
  }

  // The next message's lines, empty at the end.
  MessageLines next_message() {
    MessageLines out;
    std::size_t bytes = 0;
    while (LineSource* source = earliest()) {
      protocol::LogLine& line = *source->head();
      if (last_raw_ && line.raw_line == *last_raw_) {
        source->advance();
        continue;
      }
      const bool full = out.lines.size() >= options_.max_lines_per_message ||
                        bytes + wire_size(line) > options_.max_bytes_per_message;
      if (!out.lines.empty() && full) break;
      bytes += wire_size(line);
      last_raw_ = line.raw_line;
      out.lines.push_back(std::move(line));
      source->advance();
    }
    for (LineSource& s : sources_)
      if (s.is_open()) out.files.push_back(s.record());
    return out;
  }

 private:
  LineSource* earliest() {
    LineSource* best = nullptr;
    for (LineSource& s : sources_)
      if (s.head() && (!best || s.head()->log_ts < best->head()->log_ts)) best = &s;
    return best;
  }

  const LogUploadOptions& options_;
  std::deque<LineSource> sources_;  // never moved: each holds its open file
  std::optional<std::string> last_raw_;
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
  MessageLines next = co_await platform::run_blocking([&] {
    merge.emplace(dir, now, read_state(state_path), options);
    return merge->next_message();
  });
  if (next.lines.empty()) {
    logging::info(kTarget, "log_upload: no new lines to upload");
    co_return;
  }

  // One bounded message at a time; the state follows each message that
  // entered the queue, so a session lost half-way resumes after what was
  // queued.
  std::optional<protocol::Timestamp> sent_up_to;
  while (!next.lines.empty()) {
    // The range of the message's times; a file written across a clock set
    // back may hold them out of order.
    protocol::LogUploadPayload payload;
    const auto [oldest, newest] =
        std::minmax_element(next.lines.begin(), next.lines.end(),
                            [](const protocol::LogLine& a, const protocol::LogLine& b) { return a.log_ts < b.log_ts; });
    payload.from_timestamp = oldest->log_ts;
    payload.to_timestamp = newest->log_ts;
    if (!sent_up_to || *sent_up_to < payload.to_timestamp) sent_up_to = payload.to_timestamp;
    logging::info(kTarget, "log_upload: uploading {} lines ({} -> {})", next.lines.size(),
                  payload.from_timestamp.to_rfc3339(), payload.to_timestamp.to_rfc3339());
    payload.lines = std::move(next.lines);
    const std::string state = protocol::write_json(UploadState{sent_up_to->to_rfc3339(), std::move(next.files)});
    // Built outside the co_await: GCC 12 destroys temporaries of an awaited
    // call's arguments twice.
    protocol::AgentMessage message = protocol::AgentMessage::LogUpload{std::move(payload)};
    if (!co_await sender.push(std::move(message))) {
      logging::warn(kTarget, "log_upload: WebSocket channel closed, skipping");
      co_return;
    }
    // A state that cannot be written only means these lines may go again.
    next = co_await platform::run_blocking([&] {
      (void)platform::replace_file(state_path, state);
      return merge->next_message();
    });
  }
}

}  // namespace kestrum
