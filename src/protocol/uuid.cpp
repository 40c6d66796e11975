/*
 * Reads a Uuid from the 32-digit, hyphenated, braced and "urn:uuid:" forms and writes the
 * hyphenated lower-case form. Parse picks a form by the text's length alone and reads it without
 * building any message; only when that fails does reason rescan the text to describe the first
 * problem it finds, in the order characters, group count, group lengths.
 */
#include "protocol/uuid.h"

#include <fmt/format.h>

namespace kestrum::protocol {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_hex(std::string_view s, Uuid& out) {
  // Needs at least 32 characters, which every caller's length check ensures; each byte comes from
  // two digits, high first, so "a7" gives 10 * 16 + 7 = 167.
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(s[2 * i]);
    const int lo = hex_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

bool parse_hyphenated(std::string_view s, Uuid& out) {
  // Callers pass exactly 36 characters; with hyphens fixed at 8, 13, 18 and 23, stripping must
  // leave 32 digits, which fails if a hyphen also stands elsewhere.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  std::string digits;
  digits.reserve(32);
  for (char c : s)
    if (c != '-') digits.push_back(c);
  return digits.size() == 32 && parse_hex(digits, out);
}

// Why a text is no UUID: the first character that cannot stand in one, else
// the count of hyphen-separated groups, else the first group of the wrong
// length. Positions count from 1 in the whole text.
Error reason(std::string_view text) {
  std::string_view s = text;
  std::size_t offset = 0;
  bool simple = true;
  // Braces and the prefix are stripped only to look inside; offset keeps reported positions
  // relative to the whole text, and simple is cleared because a wrapped form must be hyphenated.
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
    offset = 1;
    simple = false;
  } else if (s.substr(0, 9) == "urn:uuid:") {
    s.remove_prefix(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      // A non-ASCII lead byte is quoted with the continuation bytes its value implies, clipped at
      // the end of the text, so the message shows a whole character where there is one.
      std::size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
      len = std::min(len, s.size() - i);
      return Error(fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
          s.substr(i, len), i + offset + 1));
    }
    if (b == '-') {
      // Only the first four hyphen positions are kept, but every hyphen counts toward the group
      // count: six hyphens report 7 groups.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_value(static_cast<char>(b)) < 0) {
      return Error(fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
          static_cast<char>(b), i + offset + 1));
    }
  }
  // An unhyphenated, unwrapped text is described by its length, e.g. 31 hex digits report found
  // 31.
  if (hyphens == 0 && simple)
    return Error(fmt::format("invalid length: expected length 32 for simple format, found {}", text.size()));
  if (hyphens != 4) return Error(fmt::format("invalid group count: expected 5, found {}", hyphens + 1));
  static constexpr std::size_t kStarts[5] = {0, 9, 14, 19, 24};
  static constexpr std::size_t kLens[5] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // Each hyphen must sit just before the next group's start; the first misplaced one gives its
    // group's length, e.g. a first hyphen at 7 reports group 0 found 7.
    if (bounds[g] != kStarts[g + 1] - 1)
      return Error(fmt::format("invalid group length in group {}: expected {}, found {}", g, kLens[g],
                               bounds[g] - kStarts[g]));
  }
  // Reached only when all four hyphens are in place, so the last group is blamed; found is the
  // text's length less 24, or 0 for a shorter text.
  return Error(fmt::format("invalid group length in group 4: expected 12, found {}",
                           text.size() >= kStarts[4] ? text.size() - kStarts[4] : 0));
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
  Uuid out;
  // Each accepted form has its own length: 32, 36, 38 or 45; any other length, or a form that does
  // not read, goes to reason.
  switch (text.size()) {
    case 32:
      if (parse_hex(text, out)) return out;
      break;
    case 36:
      if (parse_hyphenated(text, out)) return out;
      break;
    case 38:
      if (text.front() == '{' && text.back() == '}' && parse_hyphenated(text.substr(1, 36), out)) return out;
      break;
    case 45:
      if (text.substr(0, 9) == "urn:uuid:" && parse_hyphenated(text.substr(9), out)) return out;
      break;
    default:
      break;
  }
  return reason(text);
}

void Uuid::append_to(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
}

std::string Uuid::to_string() const {
  std::string s;
  s.reserve(36);
  append_to(s);
  return s;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

}  // namespace kestrum::protocol
