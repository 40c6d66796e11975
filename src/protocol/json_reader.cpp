/*
 * Parses JSON text held in one buffer into Value trees, or checks and skips a value without
 * building one, and reports the first error with a line and column. JsonReader moves a cursor p_
 * from begin_ toward end_. Every routine returns false after recording the error in err_ through
 * the fail_ helpers, so callers only pass false upward. Strings without escapes come back as views
 * into the input, while escaped ones are rebuilt in the shared scratch_ buffer, so such a view
 * must be used or copied before the next string is read. parse_json_value parses one value and
 * then requires that nothing follows it.
 */
#include "protocol/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kestrum::protocol {

namespace {

// Error messages shared by the parsing and skipping paths, so both report the same failure with
// the same text.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns the value of one hex digit in either case, or -1 so hex4 can reject the escape.
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the UTF-8 encoding of cp using 1 to 4 bytes, chosen by its size; for example 0xE9
// becomes 0xC3 0xA9 (0xC0|3, 0x80|0x29).
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace

// Turns a parsed number into the Unexpected variant of the same kind for type-mismatch messages;
// null is returned only if kind holds none of the three listed values.
Unexpected unexpected_of(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return Unexpected::unsigned_int(n.u);
    case Number::Kind::I64: return Unexpected::signed_int(n.i);
    case Number::Kind::F64: return Unexpected::floating(n.f);
  }
  return Unexpected::null();
}

SourcePos JsonReader::pos_at(std::size_t index) const {
  std::string_view before(begin_, index);
  const auto nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  const auto lines = std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
  return SourcePos{static_cast<std::uint32_t>(1 + lines), static_cast<std::uint32_t>(index - line_start)};
}

// Records the message and position and clears any path, then returns false so that callers can
// write return fail_...(...).
bool JsonReader::fail_at(std::size_t index, std::string message) {
  err_.message = std::move(message);
  err_.pos = pos_at(index);
  err_.path.clear();
  return false;
}

bool JsonReader::fail_here(std::string message) { return fail_at(offset(), std::move(message)); }

// Used when the offending character was only peeked and not consumed: the position is placed one
// byte past the cursor, clamped to the input length so that at end of input it never points past
// the text.
bool JsonReader::fail_peek(std::string message) {
  const auto len = static_cast<std::size_t>(end_ - begin_);
  return fail_at(std::min(len, offset() + 1), std::move(message));
}

// Consumes a closing bracket that is waiting, so the error position lands after it rather than on
// it.
bool JsonReader::fail_in_container(char close, std::string message) {
  if (peek() == static_cast<unsigned char>(close)) eat();
  return fail_here(std::move(message));
}

// Keeps a position the error already carries and fills one in from the cursor only when none is
// known.
bool JsonReader::fail_held(ReadError&& e) {
  if (!e.pos.known()) e.pos = pos_at(offset());
  err_ = std::move(e);
  return false;
}

// Validates one multi-byte UTF-8 sequence at p_ and steps over it; callers invoke it only for
// bytes of 0x80 or more.
bool JsonReader::check_utf8() {
  const auto* s = reinterpret_cast<const unsigned char*>(p_);
  const auto avail = static_cast<std::size_t>(end_ - p_);
  const unsigned char b0 = s[0];
  std::size_t need = 0;
  bool ok = true;
  // Lead bytes below 0xC2 are either stray continuation bytes (0x80 to 0xBF) or the overlong
  // two-byte leads 0xC0 and 0xC1; leads of 0xF5 and above would encode values past U+10FFFF.
  if (b0 < 0xc2) {
    ok = false;
  } else if (b0 < 0xe0) {
    need = 1;
  } else if (b0 < 0xf0) {
    need = 2;
  } else if (b0 < 0xf5) {
    need = 3;
  } else {
    ok = false;
  }
  // The lead byte plus need continuation bytes must all be present, so avail has to be strictly
  // greater than need.
  if (ok && avail <= need) ok = false;
  for (std::size_t k = 1; ok && k <= need; ++k)
    if ((s[k] & 0xc0) != 0x80) ok = false;
  if (ok && need == 2) {
    if (b0 == 0xe0 && s[1] < 0xa0) ok = false;  // overlong
    if (b0 == 0xed && s[1] >= 0xa0) ok = false;  // surrogate
  }
  if (ok && need == 3) {
    // After 0xF0, a second byte below 0x90 would be an overlong four-byte form; after 0xF4, a
    // second byte of 0x90 or more would exceed U+10FFFF.
    if (b0 == 0xf0 && s[1] < 0x90) ok = false;
    if (b0 == 0xf4 && s[1] >= 0x90) ok = false;
  }
  if (!ok) {
    // Only the lead byte is consumed, so the reported column points just past it.
    ++p_;
    return fail_here("invalid unicode code point");
  }
  p_ += need + 1;
  return true;
}

// Reads exactly four hex digits into out; with fewer than four bytes left it jumps to the end and
// reports an unterminated string.
bool JsonReader::hex4(std::uint32_t& out) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail_here(std::string(kEofString));
  }
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_val(*p_);
    // The cursor moves before the digit is checked, so a bad digit is reported just after itself.
    ++p_;
    if (v < 0) return fail_here(std::string(kInvalidEscape));
    n = n * 16 + static_cast<std::uint32_t>(v);
  }
  out = n;
  return true;
}

// Expects p_ on the opening quote. While no backslash appears, the result is a view straight into
// the input with nothing copied; the first backslash hands over to parse_str_slow, keeping the
// text already scanned.
bool JsonReader::parse_str(std::string_view& out) {
  ++p_;  // the opening quote
  const char* start = p_;
  while (p_ != end_) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (c == '\\') return parse_str_slow(start, out);
    if (c < 0x20) {
      ++p_;
      return fail_here(std::string(kControlChar));
    }
    if (c >= 0x80) {
      if (!check_utf8()) return false;
      continue;
    }
    ++p_;
  }
  return fail_here(std::string(kEofString));
}

// Copies the text scanned so far into scratch_ and decodes escapes from there on. The returned
// view refers to scratch_, so the next escaped string read by this reader overwrites it.
bool JsonReader::parse_str_slow(const char* start, std::string_view& out) {
  scratch_.assign(start, p_);
  while (p_ != end_) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      out = scratch_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      if (p_ == end_) return fail_here(std::string(kEofString));
      const char e = *p_++;
      switch (e) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
          std::uint32_t n = 0;
          if (!hex4(n)) return false;
          // A low surrogate cannot start a pair, and a high surrogate must be followed directly by
          // a backslash-u escape holding a low surrogate.
          if (n >= 0xdc00 && n <= 0xdfff) return fail_here("lone leading surrogate in hex escape");
          if (n >= 0xd800 && n <= 0xdbff) {
            if (p_ == end_) return fail_here(std::string(kEofString));
            if (*p_ != '\\') {
              ++p_;
              return fail_here("unexpected end of hex escape");
            }
            ++p_;
            if (p_ == end_) return fail_here(std::string(kEofString));
            if (*p_ != 'u') {
              ++p_;
              return fail_here("unexpected end of hex escape");
            }
            ++p_;
            std::uint32_t n2 = 0;
            if (!hex4(n2)) return false;
            if (n2 < 0xdc00 || n2 > 0xdfff) return fail_here("lone leading surrogate in hex escape");
            n = (((n - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000;
          }
          push_utf8(scratch_, n);
          break;
        }
        default:
          return fail_here(std::string(kInvalidEscape));
      }
      continue;
    }
    if (c < 0x20) {
      ++p_;
      return fail_here(std::string(kControlChar));
    }
    if (c >= 0x80) {
      const char* s = p_;
      if (!check_utf8()) return false;
      scratch_.append(s, p_);
      continue;
    }
    scratch_.push_back(static_cast<char>(c));
    ++p_;
  }
  return fail_here(std::string(kEofString));
}

// Applies the same checks as parse_str to escapes, control characters and UTF-8, but stores
// nothing and does not check surrogate pairing.
bool JsonReader::skip_str() {
  ++p_;
  while (p_ != end_) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      if (p_ == end_) return fail_here(std::string(kEofString));
      const char e = *p_++;
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u': {
          // Any code unit will do here: a skipped string is never decoded.
          std::uint32_t n = 0;
          if (!hex4(n)) return false;
          break;
        }
        default:
          return fail_here(std::string(kInvalidEscape));
      }
      continue;
    }
    if (c < 0x20) {
      ++p_;
      return fail_here(std::string(kControlChar));
    }
    if (c >= 0x80) {
      if (!check_utf8()) return false;
      continue;
    }
    ++p_;
  }
  return fail_here(std::string(kEofString));
}

// Matches the rest of a literal after its first letter has been eaten; a mismatched character is
// consumed before the error is reported.
bool JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (p_ == end_) return fail_here(std::string(kEofValue));
    const char c = *p_++;
    if (c != expected) return fail_here("expected ident");
  }
  return true;
}

// Reads an optional minus, then either a single 0 or a run of digits starting 1 to 9, an optional
// fraction with at least one digit, and an optional exponent. Plain integers stay exact as U64 or
// I64, and everything else goes through std::from_chars as a double.
bool JsonReader::parse_number(Number& out) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return fail_here(std::string(kEofValue));
  std::uint64_t mag = 0;
  bool overflow = false;
  const char first = *p_;
  if (first == '0') {
    ++p_;
    if (p_ != end_ && is_digit(*p_)) return fail_peek(std::string(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (p_ != end_ && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Tests whether mag * 10 + d would exceed the uint64 maximum without computing it: with mag
      // 1844674407370955161, d 5 still fits and gives the maximum, but d 6 sets overflow.
      if (!overflow && mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) mag = mag * 10 + d;
      ++p_;
    }
  } else {
    ++p_;
    return fail_here(std::string(kInvalidNumber));
  }
  // An integer too large for 64 bits is handled as a floating-point number and not rejected.
  bool is_float = overflow;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return fail_peek(std::string(kEofValue));
    if (!is_digit(*p_)) return fail_peek(std::string(kInvalidNumber));
    while (p_ != end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail_here(std::string(kEofValue));
    if (!is_digit(*p_)) {
      ++p_;
      return fail_here(std::string(kInvalidNumber));
    }
    while (p_ != end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::U64;
      out.u = mag;
      return true;
    }
    // -0 and values below the signed range are floating-point numbers.
    if (mag != 0 && mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out.kind = Number::Kind::I64;
      // The subtraction is done in unsigned arithmetic so that mag = 2^63 yields the smallest
      // int64 without signed overflow.
      out.i = static_cast<std::int64_t>(0 - mag);
      return true;
    }
    out.kind = Number::Kind::F64;
    out.f = -static_cast<double>(mag);
    // For a negative integer whose magnitude does not fit int64 but does fit uint64, the value is
    // parsed again with from_chars to get correct rounding; mag 0 skips this and keeps -0.0.
    if (mag != 0) {
      double v = 0;
      std::from_chars(start, p_, v);
      out.f = v;
    }
    return true;
  }
  double v = 0;
  const auto res = std::from_chars(start, p_, v);
  // from_chars reports out of range both for values too large and for values too small, so the
  // branch below decides which by estimating the decimal exponent.
  if (res.ec == std::errc::result_out_of_range || std::isinf(v)) {
    // Out of range one way or the other: too large is an error, too small
    // is zero.
    std::string_view s(start, static_cast<std::size_t>(p_ - start));
    if (negative) s.remove_prefix(1);
    const auto e_at = s.find_first_of("eE");
    std::string_view mant = s.substr(0, e_at);
    long long exp10 = 0;
    if (e_at != std::string_view::npos) {
      std::string_view es = s.substr(e_at + 1);
      bool eneg = false;
      if (!es.empty() && (es[0] == '+' || es[0] == '-')) {
        eneg = es[0] == '-';
        es.remove_prefix(1);
      }
      for (char c : es) {
        exp10 = exp10 * 10 + (c - '0');
        // Capping the running exponent stops the accumulation from overflowing on a very long
        // exponent; the capped value is still far outside the range of double.
        if (exp10 > 1'000'000'000) break;
      }
      if (eneg) exp10 = -exp10;
    }
    // Decimal magnitude: digits before the point, or minus the zeros after it.
    const auto dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    long long magnitude = 0;
    // For "123.4e400" the integer part gives 3, so the sum is 403 and the number is rejected; for
    // "0.00012e-400" the three leading fraction zeros give -3, so the sum is -403 and the number
    // becomes zero. A fraction made only of zeros gets a value so low that it always becomes zero.
    if (ip != "0") {
      magnitude = static_cast<long long>(ip.size());
    } else if (dot != std::string_view::npos) {
      std::string_view fp = mant.substr(dot + 1);
      const auto nz = fp.find_first_not_of('0');
      magnitude = nz == std::string_view::npos ? -1'000'000'000'000LL : -static_cast<long long>(nz);
    }
    if (magnitude + exp10 > 0) return fail_here("number out of range");
    // The sign is kept, so "-1e-400" yields -0.0.
    v = negative ? -0.0 : 0.0;
  }
  out.kind = Number::Kind::F64;
  out.f = v;
  return true;
}

// Checks the same number grammar as parse_number without building a value. The caller must ensure
// p_ is not at the end, because the minus test reads *p_ first. A missing fraction or exponent
// digit is reported as an invalid number, not as end of input.
bool JsonReader::skip_number() {
  if (*p_ == '-') ++p_;
  const char c = p_ == end_ ? '\0' : *p_++;
  if (c == '0') {
    if (p_ != end_ && is_digit(*p_)) return fail_peek(std::string(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  } else {
    return fail_here(std::string(kInvalidNumber));
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    bool digit = false;
    while (p_ != end_ && is_digit(*p_)) {
      ++p_;
      digit = true;
    }
    if (!digit) return fail_peek(std::string(kInvalidNumber));
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    const char d = p_ == end_ ? '\0' : *p_++;
    if (!is_digit(d)) return fail_here(std::string(kInvalidNumber));
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

// Each pass reads one scalar or opens one container, then closes as many finished containers as it
// can. Before the next element of an object it reads a key and a colon.
bool JsonReader::skip_value() {
  // An explicit stack of the open brackets, so that depth costs no recursion.
  std::string stack;
  for (;;) {
    int c = peek();
    bool opened = false;
    switch (c) {
      case -1: return fail_peek(std::string(kEofValue));
      case 'n': eat(); if (!parse_ident("ull")) return false; break;
      case 't': eat(); if (!parse_ident("rue")) return false; break;
      case 'f': eat(); if (!parse_ident("alse")) return false; break;
      case '"': if (!skip_str()) return false; break;
      case '[': case '{':
        eat();
        stack.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!skip_number()) return false;
          break;
        }
        return fail_peek("expected value");
    }
    // Just after an opening bracket no comma is allowed, only an immediate close for an empty
    // container; after a value, a comma or a matching close must follow.
    bool accept_comma = !opened;
    if (!opened && stack.empty()) return true;
    // Close finished containers until one wants another element.
    for (;;) {
      // The stack cannot be empty here, since an empty stack after a scalar returns above and
      // after each pop the function returns before looping again.
      const char frame = stack.back();
      c = peek();
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        stack.pop_back();
        if (stack.empty()) return true;
        accept_comma = true;
        continue;
      }
      if (c == -1) return fail_peek(std::string(frame == '[' ? kEofList : kEofObject));
      if (accept_comma) return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    if (stack.back() == '{') {
      c = peek();
      if (c == '"') {
        if (!skip_str()) return false;
      } else if (c == -1) {
        return fail_peek(std::string(kEofObject));
      } else {
        return fail_peek("key must be a string");
      }
      c = peek();
      if (c == ':') {
        eat();
      } else if (c == -1) {
        return fail_peek(std::string(kEofObject));
      } else {
        return fail_peek("expected `:`");
      }
    }
  }
}

bool JsonReader::parse_value(Value& out) {
  const int c = peek();
  switch (c) {
    case -1: return fail_peek(std::string(kEofValue));
    case 'n': eat(); if (!parse_ident("ull")) return false; out = Value::null(); return true;
    case 't': eat(); if (!parse_ident("rue")) return false; out = Value::boolean(true); return true;
    case 'f': eat(); if (!parse_ident("alse")) return false; out = Value::boolean(false); return true;
    case '"': {
      std::string_view s;
      if (!parse_str(s)) return false;
      out = Value::string(std::string(s));
      return true;
    }
    case '[': {
      // If enter() fails, parsing stops before the bracket is consumed; leave() is paired with it
      // only on the success path, before the closing bracket is checked.
      if (!enter()) return false;
      eat();
      Value::Array items;
      bool first = true;
      for (;;) {
        bool has = false;
        if (!next_element(first, has)) return false;
        if (!has) break;
        // Each element is built in place at the back of the array, so the recursive call fills it
        // without a copy.
        items.emplace_back();
        if (!parse_value(items.back())) return false;
      }
      leave();
      if (!end_seq()) return false;
      out = Value::array(std::move(items));
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      Value::Object members;
      bool first = true;
      for (;;) {
        bool has = false;
        std::string_view key;
        if (!next_key(first, has, key)) return false;
        if (!has) break;
        // The key is copied before colon() and parse_value run, because a key rebuilt in scratch_
        // would be overwritten by the next escaped string. Every key gets its own new entry in
        // input order, with no check for repeats.
        members.emplace_back(std::string(key), Value());
        if (!colon() || !parse_value(members.back().second)) return false;
      }
      leave();
      if (!end_map()) return false;
      out = Value::object(std::move(members));
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::U64: out = Value::uinteger(n.u); break;
          case Number::Kind::I64: out = Value::integer(n.i); break;
          case Number::Kind::F64: out = Value::floating(n.f); break;
        }
        return true;
      }
      return fail_peek("expected value");
  }
}

// Reads the offending value only far enough to describe it in the error: scalars are consumed in
// full, while arrays and objects are only peeked. The message then comes from invalid_type at the
// cursor position.
bool JsonReader::fail_invalid_type(const Expect& exp) {
  const int c = peek();
  Unexpected u;
  std::string_view s;
  switch (c) {
    case -1: return fail_peek(std::string(kEofValue));
    case 'n': eat(); if (!parse_ident("ull")) return false; u = Unexpected::null(); break;
    case 't': eat(); if (!parse_ident("rue")) return false; u = Unexpected::boolean(true); break;
    case 'f': eat(); if (!parse_ident("alse")) return false; u = Unexpected::boolean(false); break;
    case '"':
      if (!parse_str(s)) return false;
      u = Unexpected::str(s);
      break;
    case '[': u = Unexpected::seq(); break;
    case '{': u = Unexpected::map(); break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        u = unexpected_of(n);
        break;
      }
      return fail_peek("expected value");
  }
  return fail_here(invalid_type(u, exp));
}

// Sets has to false on a closing brace. Otherwise it requires a comma before every key except the
// first and parses the key into key. A comma before the first key falls through to "key must be a
// string", and a brace right after a comma is reported as a trailing comma.
bool JsonReader::next_key(bool& first, bool& has, std::string_view& key) {
  int c = peek();
  if (c == '}') {
    has = false;
    return true;
  }
  if (c == ',' && !first) {
    eat();
    c = peek();
  } else if (c != -1) {
    if (!first) return fail_peek("expected `,` or `}`");
    first = false;
  } else {
    return fail_peek(std::string(kEofObject));
  }
  switch (c) {
    case '"':
      has = true;
      return parse_str(key);
    case '}': return fail_peek("trailing comma");
    case -1: return fail_peek(std::string(kEofValue));
    default: return fail_peek("key must be a string");
  }
}

bool JsonReader::colon() {
  const int c = peek();
  if (c == ':') {
    eat();
    return true;
  }
  if (c == -1) return fail_peek(std::string(kEofObject));
  return fail_peek("expected `:`");
}

// The first element needs no comma, so on entry has is set as soon as a non-closing character is
// seen. A stray comma there is left to parse_value, which rejects it as "expected value".
bool JsonReader::next_element(bool& first, bool& has) {
  int c = peek();
  if (c == -1) return fail_peek(std::string(kEofList));
  if (c == ']') {
    has = false;
    return true;
  }
  if (first) {
    first = false;
    has = true;
    return true;
  }
  if (c != ',') return fail_peek("expected `,` or `]`");
  eat();
  c = peek();
  if (c == ']') return fail_peek("trailing comma");
  if (c == -1) return fail_peek(std::string(kEofValue));
  has = true;
  return true;
}

// Consumes the closing bracket of an array; a comma followed by a closing bracket is named as a
// trailing comma, and anything else as trailing characters.
bool JsonReader::end_seq() {
  const int c = peek();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    if (peek() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  if (c == -1) return fail_peek(std::string(kEofList));
  return fail_peek("trailing characters");
}

// Consumes the closing brace of an object and gives specific messages for a leftover comma and for
// end of input.
bool JsonReader::end_map() {
  const int c = peek();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek("trailing comma");
  if (c == -1) return fail_peek(std::string(kEofObject));
  return fail_peek("trailing characters");
}

// Succeeds only if peek() finds no further character, so parse_json_value rejects input that
// continues after one complete value.
bool JsonReader::end() {
  if (peek() != -1) return fail_peek("trailing characters");
  return true;
}

// Parses one complete value, then calls end() to reject anything after it; any failure becomes the
// Result's error through the reader's recorded ReadError.
Result<Value> parse_json_value(std::string_view text) {
  JsonReader r(text);
  Value v;
  if (!r.parse_value(v) || !r.end()) return r.error().to_error();
  return v;
}

}  // namespace kestrum::protocol
