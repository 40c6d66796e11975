/*
 * Writes compact JSON text and the diagnostic forms of numbers by appending to a caller's string,
 * never clearing it. Every float takes one path: shortest_digits turns fmt's shortest text into a
 * digit string and the decimal exponent of its first digit, and append_float lays these out
 * plainly or in exponent notation. Each caller picks the exponent range that stays plain and
 * whether a positive exponent gets '+'. append_value walks a Value tree recursively and hands each
 * scalar to its append_ function.
 */
#include "protocol/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace kestrum::protocol {

namespace {

// Shortest digits and decimal exponent of the first digit (d.ddd x 10^exp)
// of a positive finite value. fmt's shortest form (plain or with an
// exponent, whichever it picks) holds the same digits as std::to_chars; it
// is used because the executable carries fmt's float code already, and the
// standard library's would add its own tables.
template <class F>
void shortest_digits(F v, std::string& digits, int& exp) {
  std::array<char, 64> buf{};
  const auto written = fmt::format_to_n(buf.data(), buf.size(), "{}", v);
  std::string_view text(buf.data(), static_cast<std::size_t>(written.out - buf.data()));
  int exp10 = 0;
  // An exponent part such as "1.5e+20" gives exp10 = 20 and leaves "1.5"; the '+' is stepped over
  // because std::from_chars does not accept a leading plus.
  if (const auto e_at = text.find('e'); e_at != std::string_view::npos) {
    const char* p = text.data() + e_at + 1;
    if (*p == '+') ++p;
    std::from_chars(p, text.data() + text.size(), exp10);
    text = text.substr(0, e_at);
  }
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  std::string all(whole);
  if (dot != std::string_view::npos) all.append(text.substr(dot + 1));
  // The value is positive, so a nonzero digit exists; leading zeros are counted here: "0.00012"
  // gives all = "000012", first = 4, digits = "12".
  const std::size_t first = all.find_first_not_of('0');
  digits.assign(all, first);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // For "1234.5": 4 - 1 - 0 + 0 = 3; for "0.00012": 1 - 1 - 4 = -4; for "1.5e+20": 0 + 20.
  exp = static_cast<int>(whole.size()) - 1 - static_cast<int>(first) + exp10;
}

// lo..hi: the exponents written in plain notation.
template <class F>
void append_float(std::string& out, F v, int lo, int hi, bool plus_sign) {
  // The sign is taken from signbit, so negative zero is written "-0.0"; the rest works on the
  // magnitude.
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  if (v == 0) {
    out += "0.0";
    return;
  }
  std::string digits;
  int exp = 0;
  shortest_digits(v, digits, exp);
  const int n = static_cast<int>(digits.size());
  if (exp >= lo && exp <= hi) {
    // All digits before the point, zero-padded: "12" with exp 3 gives "1200.0".
    if (exp >= n - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
      out += ".0";
    } else if (exp >= 0) {
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exp + 1));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  // One digit before the point: "15" with exp 20 gives "1.5e+20", or "1.5e20" without plus_sign; a
  // single digit has no point ("1e16").
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  if (exp >= 0 && plus_sign) out.push_back('+');
  out += std::to_string(exp);
}

template <class F>
void append_debug_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Plain for 1e-4 <= |v| < 1e16 (and zero).
  append_float(out, v, -4, 15, false);
}

}  // namespace

void append_debug_f64(std::string& out, double v) { append_debug_float(out, v); }

std::string shortest_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  // The plain range starts one lower than the debug form's, so 0.00001 stays "0.00001" here but is
  // "1e-5" from append_debug_f64.
  append_float(out, v, -5, 15, false);
  return out;
}
void append_debug_f32(std::string& out, float v) { append_debug_float(out, v); }

namespace json {

void append_hex_pairs(std::string& out, std::string_view bytes, bool continued) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (bytes.empty()) return;
  const std::size_t start = out.size();
  // Sized once: two hex digits per byte plus a blank before each pair but the first, or before
  // every pair when continued; 3 bytes take 8 chars, or 9.
  out.resize(start + hex_pairs_size(bytes.size()) + (continued ? 1 : 0));
  char* p = out.data() + start;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0 || continued) *p++ = ' ';
    const auto c = static_cast<unsigned char>(bytes[i]);
    *p++ = kHex[c >> 4];
    *p++ = kHex[c & 15];
  }
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // run marks the first byte not yet copied; unescaped stretches are appended whole when an escape
  // interrupts them, and the tail after the loop. Bytes 0x7F and up pass unchanged.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_f64(std::string& out, double v) {
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_float(out, v, -5, 15, true);
}

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_float(out, v, -6, 12, true);
}

void append_uuid(std::string& out, const Uuid& v) {
  out.push_back('"');
  v.append_to(out);
  out.push_back('"');
}

void append_timestamp(std::string& out, const Timestamp& v) {
  out.push_back('"');
  v.append_rfc3339(out);
  out.push_back('"');
}

void append_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::UInt: append_u64(out, v.as_uint()); return;
    case Value::Kind::Int: append_i64(out, v.as_int()); return;
    case Value::Kind::Float: append_f64(out, v.as_float()); return;
    case Value::Kind::String: append_string(out, v.as_string()); return;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, k);
        out.push_back(':');
        append_value(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_text(const Value& v) {
  std::string s;
  append_value(s, v);
  return s;
}

}  // namespace json
}  // namespace kestrum::protocol
