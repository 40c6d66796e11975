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

Error bad_char(std::string_view text, std::size_t at, std::size_t offset) {
  // Show the whole (possibly multi-byte) character at that place.
  std::size_t len = 1;
  const auto b = static_cast<unsigned char>(text[at]);
  if (b >= 0xf0) len = 4;
  else if (b >= 0xe0) len = 3;
  else if (b >= 0xc0) len = 2;
  len = std::min(len, text.size() - at);
  return Error(fmt::format(
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
      text.substr(at, len), at + offset + 1));
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
  std::size_t offset = 0;
  std::string_view s = text;
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    s.remove_prefix(9);
    offset = 9;
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
    offset = 1;
  }
  Uuid out;
  if (s.size() == 32) {
    for (std::size_t i = 0; i < 32; ++i)
      if (hex_value(s[i]) < 0) return bad_char(s, i, offset);
    for (std::size_t i = 0; i < 16; ++i)
      out.bytes[i] = static_cast<std::uint8_t>(hex_value(s[2 * i]) * 16 + hex_value(s[2 * i + 1]));
    return out;
  }
  if (s.size() != 36) {
    if (s.find('-') == std::string_view::npos)
      return Error(fmt::format("invalid length: expected length 32 for simple format, found {}", s.size()));
  }
  // Hyphenated: five groups of 8-4-4-4-12.
  static constexpr std::size_t kGroupLen[5] = {8, 4, 4, 4, 12};
  std::size_t group = 0, group_len = 0, nibbles = 0;
  std::array<int, 32> digits{};
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '-') {
      if (group >= 4) return Error(fmt::format("invalid group count: expected 5, found {}", group + 2));
      if (group_len != kGroupLen[group])
        return Error(fmt::format("invalid group length in group {}: expected {}, found {}", group,
                                 kGroupLen[group], group_len));
      ++group;
      group_len = 0;
      continue;
    }
    const int h = hex_value(c);
    if (h < 0) return bad_char(s, i, offset);
    if (nibbles < 32) digits[nibbles] = h;
    ++nibbles;
    ++group_len;
  }
  if (group != 4) return Error(fmt::format("invalid group count: expected 5, found {}", group + 1));
  if (group_len != kGroupLen[4])
    return Error(fmt::format("invalid group length in group 4: expected 12, found {}", group_len));
  for (std::size_t i = 0; i < 16; ++i)
    out.bytes[i] = static_cast<std::uint8_t>(digits[2 * i] * 16 + digits[2 * i + 1]);
  return out;
}

void Uuid::append_to(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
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
