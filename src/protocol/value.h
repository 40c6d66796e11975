// A held JSON value: null, boolean, unsigned or signed integer, float,
// string, array, or object whose members stay in document order (repeated
// keys included, until `deduplicated` folds them). Each node may carry the
// place in its source text, so that a reader over a TOML or JSON document can
// say where a record went wrong.
//
// Build one by hand:
//   Value v = Value::object({{"interval_seconds", Value::uinteger(30)}});
// or from JSON text (json_reader.h: parse_json_value), then read a record from
// it by its declaration (record.h: read_held<T>(v, HeldFlavor::...)).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/read_error.h"

namespace kestrum::protocol {

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null

  static Value null() { return {}; }
  static Value boolean(bool b) { return Value(Store(std::in_place_index<1>, b)); }
  static Value uinteger(std::uint64_t u) { return Value(Store(std::in_place_index<2>, u)); }
  static Value integer(std::int64_t i) { return Value(Store(std::in_place_index<3>, i)); }
  static Value floating(double f) { return Value(Store(std::in_place_index<4>, f)); }
  static Value string(std::string s) { return Value(Store(std::in_place_index<5>, std::move(s))); }
  static Value array(Array a = {}) { return Value(Store(std::in_place_index<6>, std::move(a))); }
  static Value object(Object o = {}) { return Value(Store(std::in_place_index<7>, std::move(o))); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_array() const { return kind() == Kind::Array; }

  // Each accessor requires the matching kind.
  bool as_bool() const { return std::get<1>(v_); }
  std::uint64_t as_uint() const { return std::get<2>(v_); }
  std::int64_t as_int() const { return std::get<3>(v_); }
  double as_float() const { return std::get<4>(v_); }
  const std::string& as_string() const { return std::get<5>(v_); }
  const Array& as_array() const { return std::get<6>(v_); }
  Array& as_array() { return std::get<6>(v_); }
  const Object& as_object() const { return std::get<7>(v_); }
  Object& as_object() { return std::get<7>(v_); }

  // The last member with this key, or null when there is none or this is
  // not an object.
  const Value* find(std::string_view key) const;

  SourcePos pos() const { return pos_; }
  void set_pos(SourcePos p) { pos_ = p; }

  // A copy in which, at every level, a repeated object key keeps the place
  // of its first occurrence and the value of its last: how a JSON document
  // held as one value treats repeated keys.
  Value deduplicated() const;

  // Null, Bool(true), Number(5), String("x"), Array [..], Object {"k": ..}.
  std::string debug_text() const;
  void append_debug(std::string& out) const;

  // Equal content; positions are not compared.
  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  using Store = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                             Array, Object>;
  explicit Value(Store s) : v_(std::move(s)) {}

  Store v_;
  SourcePos pos_;
};

// The description of a value in a type error ("integer `5`", "map", ...).
Unexpected unexpected_of(const Value& v);

}  // namespace kestrum::protocol
