/*
 * Builds the printed form of an Error. from_system takes the system's text for a code. report puts
 * the outermost message first, with its causes listed beneath it.
 */
#include "platform/error.h"

#include <charconv>

#include "platform/system_error.h"

namespace kestrum {

Error Error::from_system(const std::error_code& ec) {
  return Error(platform::system_error_text(ec));
}

namespace {

// Continuation lines of a multi-line message keep the indent of its first line.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    // The last piece has no newline after it, and a length of npos takes the rest of the text.
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    out.append(indent);
    start = nl + 1;
  }
}

}  // namespace

std::string Error::report() const {
  const std::vector<std::string> chain = this->chain();
  // chain() reverses the stored order, so front() is the outermost message. The constructor
  // guarantees there is at least one.
  std::string out(chain.front());
  if (chain.size() == 1) return out;
  out.append("\n\nCaused by:");
  // A single cause is indented four spaces with no number.
  if (chain.size() == 2) {
    out.append("\n    ");
    append_indented(out, chain[1], "    ");
    return out;
  }
  // With two or more causes, each is numbered from 0 and right-aligned in five columns. For
  // example, "    0: ": continuation lines get seven spaces, so they line up with the text after
  // the colon.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, i - 1);
    const std::size_t len = static_cast<std::size_t>(end - digits);
    out.push_back('\n');
    out.append(len < 5 ? 5 - len : 0, ' ');
    out.append(digits, len);
    out.append(": ");
    append_indented(out, chain[i], "       ");
  }
  return out;
}

}  // namespace kestrum
