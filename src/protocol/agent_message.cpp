/*
 * Writes agent messages as JSON through Codec<AgentMessage>, either as one string or split. In
 * split mode, a thread-local sink collects large DataText byte buffers and their offsets instead
 * of writing them as hex. SplitText::joined rebuilds the full text by inserting each buffer's hex
 * pairs at its offset.
 */
#include "protocol/agent_message.h"

#include "protocol/internal/wire_decls.h"
#include "protocol/json_writer.h"

namespace kestrum::protocol {

namespace {

constexpr std::size_t kSpareTextBytes = 4096;

}  // namespace

std::string_view AgentMessage::tag() const { return Codec<AgentMessage>::wire_name(*this); }

Result<std::string> serialize_agent_message(const AgentMessage& message) {
  std::string out;
  out.reserve(256);
  Codec<AgentMessage>::write(out, message);
  return out;
}

// Each spliced buffer adds its hex length to the text around it.
std::size_t SplitText::size() const {
  std::size_t n = text.size();
  for (const Splice& s : splices) n += json::hex_pairs_size(s.bytes->size());
  return n;
}

std::string SplitText::joined() const {
  std::string out;
  out.reserve(size());
  std::size_t at = 0;
  for (const Splice& s : splices) {
    // Splices must be in ascending offset order; each offset marks a point between characters, so
    // at moves to the offset without skipping any of text.
    out.append(text, at, s.offset - at);
    json::append_hex_pairs(out, *s.bytes);
    at = s.offset;
  }
  out.append(text, at);
  return out;
}

Result<SplitText> serialize_agent_message_split(const AgentMessage& message, std::size_t min_splice_bytes) {
  SplitText out;
  detail::SpliceSink sink{min_splice_bytes, &out.splices};
  struct Active {
    // The destructor clears the thread-local pointer on every exit, a throw included, because sink
    // lives in this stack frame.
    explicit Active(detail::SpliceSink* s) { detail::splice_sink = s; }
    ~Active() { detail::splice_sink = nullptr; }
  } active(&sink);
  Codec<AgentMessage>::write(out.text, message);
  // The text grew by doubling: it may hold up to its size again in spare
  // room, which a queue that weighs its messages by size would not see.
  if (out.text.capacity() - out.text.size() > kSpareTextBytes) out.text.shrink_to_fit();
  return out;
}

DataText DataText::hex_of(std::string bytes) {
  DataText data;
  // The bytes are shared, so every copy of this DataText and every splice taken from it refer to
  // one buffer.
  data.bytes_ = std::make_shared<const std::string>(std::move(bytes));
  return data;
}

std::string DataText::text() const {
  // Plain text is returned as it is; bytes are rendered as hex pairs, with no quotes.
  if (!bytes_) return text_;
  std::string out;
  json::append_hex_pairs(out, *bytes_);
  return out;
}

std::string_view update_status_name(UpdateStatus status) { return Codec<UpdateStatus>::wire_name(status); }

}  // namespace kestrum::protocol
