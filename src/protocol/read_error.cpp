/*
 * Builds the texts of read errors: the position suffix of ReadError, the joined pieces of Expect,
 * the description of an unexpected value and fixed shapes such as invalid type, missing field and
 * unknown variant. Strings quoted in messages go through append_debug_string, which decodes UTF-8
 * one sequence at a time and escapes quotes, backslashes, a few controls by name and whatever
 * hidden() marks as not printing.
 */
#include "protocol/read_error.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "protocol/json_writer.h"

namespace kestrum::protocol {

std::string ReadError::text() const {
  if (!pos.known()) return message;
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

std::string Expect::text() const {
  std::string s;
  for (auto part : parts) s.append(part);
  return s;
}

namespace {

// Characters that are shown escaped although they are not controls: those
// that do not print on their own (format characters, combining marks,
// separators other than the space).
bool hidden(char32_t c) {
  // Reached by controls without a named escape, since append_debug_string handles \n, \r, \t and
  // NUL before calling this.
  if (c < 0x20 || c == 0x7f) return true;
  if (c >= 0x80 && c < 0xa0) return true;
  if (c == 0xad) return true;
  if (c >= 0x300 && c < 0x370) return true;  // combining diacritical marks
  if (c >= 0x200b && c <= 0x200f) return true;
  if (c >= 0x2028 && c <= 0x202e) return true;
  if (c >= 0x2060 && c <= 0x206f) return true;
  if (c == 0xfeff) return true;
  if (c >= 0xfff9 && c <= 0xfffb) return true;
  if (c >= 0xe000 && c <= 0xf8ff) return true;  // private use
  return false;
}

// Decodes one UTF-8 sequence; an invalid byte is returned as itself with a
// length of 1.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) {
  // cont(k) checks that byte i+k exists and has the form 10xxxxxx, so a sequence cut off by the
  // end of s is never read past.
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
  };
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  // Bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9.
  if ((b0 & 0xe0) == 0xc0 && cont(1)) {
    len = 2;
    return (char32_t(b0 & 0x1f) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3f);
  }
  if ((b0 & 0xf0) == 0xe0 && cont(1) && cont(2)) {
    len = 3;
    return (char32_t(b0 & 0x0f) << 12) | (char32_t(static_cast<unsigned char>(s[i + 1]) & 0x3f) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3f);
  }
  if ((b0 & 0xf8) == 0xf0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(static_cast<unsigned char>(s[i + 1]) & 0x3f) << 12) |
           (char32_t(static_cast<unsigned char>(s[i + 2]) & 0x3f) << 6) |
           (static_cast<unsigned char>(s[i + 3]) & 0x3f);
  }
  // Any other lead byte, or too few continuations, yields U+FFFD with length 1; hidden() does not
  // flag it, so the caller copies the raw byte and resumes at the next.
  len = 1;
  return 0xfffd;
}

}  // namespace

void append_debug_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const char ch = s[i];
    switch (ch) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    std::size_t len = 1;
    const char32_t c = decode_utf8(s, i, len);
    if (hidden(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

std::string describe(const Unexpected& u) {
  using K = Unexpected::Kind;
  switch (u.kind) {
    case K::Null: return "null";
    case K::Bool: return fmt::format("boolean `{}`", u.b ? "true" : "false");
    case K::Unsigned: return fmt::format("integer `{}`", u.u);
    case K::Signed: return fmt::format("integer `{}`", u.i);
    // 1.5 reads "floating point `1.5`", 1e16 "floating point `1e16`".
    case K::Float: return fmt::format("floating point `{}`", shortest_double(u.f));
    case K::Str: {
      std::string s = "string ";
      append_debug_string(s, u.s);
      return s;
    }
    case K::Seq: return "sequence";
    case K::Map: return "map";
    case K::UnitVariant: return "unit variant";
  }
  return "value";
}

std::string invalid_type(const Unexpected& u, const Expect& exp) {
  return fmt::format("invalid type: {}, expected {}", describe(u), exp.text());
}

std::string invalid_value(const Unexpected& u, const Expect& exp) {
  return fmt::format("invalid value: {}, expected {}", describe(u), exp.text());
}

std::string invalid_length(std::size_t n, std::string_view exp) {
  return fmt::format("invalid length {}, expected {}", n, exp);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string s = fmt::format("unknown variant `{}`, ", found);
  // Wording by count: none, `a`, `a` or `b`, else one of `a`, `b`, `c`.
  if (names.empty()) return s + "there are no variants";
  s += "expected ";
  if (names.size() == 1) return s + fmt::format("`{}`", names[0]);
  if (names.size() == 2) return s + fmt::format("`{}` or `{}`", names[0], names[1]);
  s += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("`{}`", names[i]);
  }
  return s;
}

std::string elements_in_sequence(std::size_t n) {
  // 1 gives "1 element in sequence", 0 gives "0 elements in sequence".
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

std::string with_elements(const Expect& exp, std::size_t n) {
  return fmt::format("{} with {} element{}", exp.text(), n, n == 1 ? "" : "s");
}

}  // namespace kestrum::protocol
