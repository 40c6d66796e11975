// The JSON pull parser under every record reader: one pass over the text, no
// tree unless a caller asks for one (parse_value), and the reader's own error
// texts ("expected `,` or `}`", "trailing characters", ...) with the place in
// the text where reading stopped.
//
// Each operation returns false on an error, which is then held in error();
// the place of an error is either the byte the reader stands on ("here": the
// last byte consumed) or the next byte ("peek").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/read_error.h"
#include "protocol/value.h"

namespace kestrum::protocol {

struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

Unexpected unexpected_of(const Number& n);

class JsonReader {
 public:
  // Arrays and objects nest at most this deep: the one that would open
  // level 128 is refused.
  static constexpr int kDepthLimit = 128;

  explicit JsonReader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Skips white space; the next byte, or -1 at the end of the text.
  int peek() {
    while (p_ != end_) {
      const char c = *p_;
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++p_;
        continue;
      }
      return static_cast<unsigned char>(c);
    }
    return -1;
  }
  void eat() { ++p_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // Errors; each returns false.
  bool fail_here(std::string message);
  bool fail_peek(std::string message);
  // An error found by a record or enum reader inside an array or object:
  // placed after the closing bracket when it follows.
  bool fail_in_container(char close, std::string message);
  // A held error (no place of its own) placed where the reader stands.
  bool fail_held(ReadError&& e);
  const ReadError& error() const { return err_; }
  ReadError take_error() { return std::move(err_); }

  // Scalars. parse_str starts at the opening quote; the view stays valid
  // until the next string is parsed.
  bool parse_str(std::string_view& out);
  bool parse_number(Number& out);  // at '-' or a digit
  bool parse_ident(std::string_view rest);  // the first byte already eaten

  // Any value, skipped at any depth without being kept.
  bool skip_value();
  // Any value, kept; arrays and objects count against the depth limit.
  bool parse_value(Value& out);
  // The value at the current place is of the wrong kind: reads enough of it
  // to describe it and fails with the invalid-type error.
  bool fail_invalid_type(const Expect& exp);

  // Called at '[' or '{' before eating it.
  bool enter() {
    if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
    return true;
  }
  void leave() { ++depth_left_; }

  // Object members: next_key reads the key of the next member (has = false
  // at the closing brace, which stays unread); colon reads the ':'.
  bool next_key(bool& first, bool& has, std::string_view& key);
  bool colon();
  // Array elements: has = false at the closing bracket, which stays unread.
  bool next_element(bool& first, bool& has);
  // Closing brackets, with the errors for what stands in their place.
  bool end_seq();
  bool end_map();
  // Only white space may follow the value.
  bool end();

 private:
  SourcePos pos_at(std::size_t index) const;
  bool fail_at(std::size_t index, std::string message);
  bool parse_str_slow(const char* start, std::string_view& out);
  bool skip_str();
  bool skip_number();
  bool hex4(std::uint32_t& out);
  bool check_utf8();

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_left_ = kDepthLimit;
  std::string scratch_;
  ReadError err_;
};

// Parses a whole text as one JSON value (nothing but white space after it),
// keeping repeated keys; the error text carries the place.
Result<Value> parse_json_value(std::string_view text);

}  // namespace kestrum::protocol
