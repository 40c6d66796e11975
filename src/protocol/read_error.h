// Read errors of the JSON (and TOML-mapped) records: the message texts are
// those the server and the tray client already know, each followed by the
// place in the text where reading stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kestrum::protocol {

// A place in a source text: lines count from 1, the column counts the bytes
// of that line up to the place. A position of line 0 means "no position".
struct SourcePos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
  bool operator==(const SourcePos&) const = default;
};

struct ReadError {
  std::string message;  // without position
  SourcePos pos;        // line 0: a held value without position
  // Keys (and array indexes as decimal text) from the outermost value to the
  // one that failed; filled only when reading a held value.
  std::vector<std::string> path;

  // The message, followed by " at line L column C" when the place is known.
  std::string text() const;
  Error to_error() const { return Error(text()); }
};

// The kind of value found where something else was expected.
struct Unexpected {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, Str, Seq, Map, UnitVariant };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view s;

  static Unexpected null() { return {}; }
  static Unexpected boolean(bool v) { Unexpected x; x.kind = Kind::Bool; x.b = v; return x; }
  static Unexpected unsigned_int(std::uint64_t v) { Unexpected x; x.kind = Kind::Unsigned; x.u = v; return x; }
  static Unexpected signed_int(std::int64_t v) { Unexpected x; x.kind = Kind::Signed; x.i = v; return x; }
  static Unexpected floating(double v) { Unexpected x; x.kind = Kind::Float; x.f = v; return x; }
  static Unexpected str(std::string_view v) { Unexpected x; x.kind = Kind::Str; x.s = v; return x; }
  static Unexpected seq() { Unexpected x; x.kind = Kind::Seq; return x; }
  static Unexpected map() { Unexpected x; x.kind = Kind::Map; return x; }
  static Unexpected unit_variant() { Unexpected x; x.kind = Kind::UnitVariant; return x; }
};

// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", ...
std::string describe(const Unexpected& u);

// What a reader wanted, kept as pieces so that the text is only built when an
// error is reported: the pieces joined.
struct Expect {
  std::string_view parts[4];
  constexpr Expect(std::string_view a) : parts{a, {}, {}, {}} {}  // NOLINT: implicit on purpose
  constexpr Expect(const char* a) : parts{a, {}, {}, {}} {}       // NOLINT: implicit on purpose
  constexpr Expect(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {})
      : parts{a, b, c, d} {}
  std::string text() const;
};

std::string invalid_type(const Unexpected& u, const Expect& exp);
std::string invalid_value(const Unexpected& u, const Expect& exp);
std::string invalid_length(std::size_t n, std::string_view exp);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names);
// "N element(s) in sequence".
std::string elements_in_sequence(std::size_t n);
// "<expect> with N element(s)".
std::string with_elements(const Expect& exp, std::size_t n);


// A string in double quotes with backslash escapes for quotes, backslashes
// and characters that do not print: the form of a string in error texts and
// in the diagnostic text of a message.
void append_debug_string(std::string& out, std::string_view s);

}  // namespace kestrum::protocol
