// Compact JSON text: no white space outside strings, escapes and number forms
// as the management server reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/timestamp.h"
#include "protocol/uuid.h"
#include "protocol/value.h"

namespace kestrum::protocol::json {

// In double quotes; quote, backslash and control characters escaped (\b \t
// \n \f \r, else \u00xx), everything else as itself.
void append_string(std::string& out, std::string_view s);
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);
// The fewest digits that read back as the same value of the width; plain
// notation for decimal exponents -5..15 (float64) or -6..12 (float32), else
// d.ddde+N; not finite: null.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
void append_uuid(std::string& out, const Uuid& v);
void append_timestamp(std::string& out, const Timestamp& v);
void append_value(std::string& out, const Value& v);
// Bytes as upper-case hex pairs separated by blanks, unquoted ("00 1F A0").
// `continued`: bytes came before these, so the first pair has its blank.
void append_hex_pairs(std::string& out, std::string_view bytes, bool continued = false);
constexpr std::size_t hex_pairs_size(std::size_t bytes) { return bytes == 0 ? 0 : bytes * 3 - 1; }

// Value as compact JSON text.
std::string to_text(const Value& v);

}  // namespace kestrum::protocol::json

namespace kestrum::protocol {

// The diagnostic (log) form of floating-point numbers: plain from 1e-4 up to
// below 1e16, else exponent notation without a plus sign ("1e16").
void append_debug_f64(std::string& out, double v);
void append_debug_f32(std::string& out, float v);

// A float as a read error describes it: plain from 1e-5 up to below 1e16.
std::string shortest_double(double v);

}  // namespace kestrum::protocol
