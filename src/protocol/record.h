// Records described once, read and written by one generic reader and writer.
//
// A record is a plain struct whose default member initializers are its
// defaults. Its declaration lists the fields in declared order, each with its
// key and kind, and is found through `describe`, defined next to the struct's
// users (a .cpp file; this header is heavy and stays out of other headers):
//
//   struct ServiceWatch { std::string name; WatchAction action = WatchAction::Alert;
//                         std::uint32_t max_restarts = 3; };
//   constexpr auto describe(protocol::Type<ServiceWatch>) {
//     using namespace protocol;
//     return record<ServiceWatch>("ServiceWatch",
//         req("name", &ServiceWatch::name),            // must be present
//         def("action", &ServiceWatch::action),        // absent: the default
//         def("max_restarts", &ServiceWatch::max_restarts));
//   }
//   constexpr auto describe(protocol::Type<WatchAction>) {
//     using namespace protocol;
//     return unit_enum(variant("alert", WatchAction::Alert, "Alert"), ...);
//   }
//
//   Result<ServiceWatch> w = read_held<ServiceWatch>(value, HeldFlavor::Toml);
//   Result<ServiceWatch> w = read_json<ServiceWatch>(text);
//   std::string text = write_json(w);           // keys in declared order
//   std::string log = debug_text_of(w);         // ServiceWatch { name: "x", ... }
//
// Kinds: req (required), opt (std::optional: absent or null is no value; in
// the array form its element must be there), def (absent: the default; null
// only where the type is optional), omit (writing: left out when it has no
// value); .redacted() shows a secret as <redacted> in the diagnostic text.
// Field types: bool, std::string, integers of every width, float, double,
// Uuid, Timestamp (written only), Value (any JSON), std::optional<T>,
// std::vector<T>, and every type with a `describe`: records, unit enums
// (strings), and tagged enums.
//
// A tagged enum is a struct whose std::variant `value` lists its
// alternatives in declared order; the alternatives are empty structs (unit),
// records (their fields), or structs with a `payload` member:
//
//   struct Request { struct Ping {}; struct Run { std::string cmd; };
//                    std::variant<Ping, Run> value; };
//   constexpr auto describe(protocol::Type<Request>) {   // {"type":..,"payload":..}
//     return adjacently_tagged<Request>("Request", "type", "payload",
//         adj_unit<Request, Request::Ping>("ping", "Ping"),
//         adj_inline<Request, Request::Run>("run", "Run"));
//   }
//   // {"cmd":"Run", fields...}: internally_tagged<E>(name, "cmd",
//   //     int_unit<E, V>(tag, name), int_fields<E, V>(tag, name), ...)
//
// Error texts are those of the wire protocol ("missing field `x`", "invalid
// type: integer `5`, expected a string", ...). A held value is read by the
// rules of its origin (HeldFlavor): a JSON payload buffered before its tag
// (Content), one JSON document held whole (JsonValue), or a TOML document
// (Toml: array elements beyond a record's fields are ignored).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "protocol/read_error.h"
#include "protocol/timestamp.h"
#include "protocol/uuid.h"
#include "protocol/value.h"

namespace kestrum::protocol {

// ------------------------------------------------------------ declarations

template <class T>
struct Type {};

// Chooses the rules that differ by origin: only Content accepts a variant index in place of a name
// and an empty object as a unit value. Extra array elements past a record's fields, or past an
// adjacently tagged pair, fail under Content and JsonValue with different texts, and Toml skips
// them.
enum class HeldFlavor : std::uint8_t { Content, JsonValue, Toml };

// When reading an object, only Required fails on an absent key; the other kinds keep the member's
// current value. In the array form only Defaulted may be missing at the end. Omitted reads like
// Optional and differs only when writing an empty optional.
enum class FieldKind : std::uint8_t { Required, Optional, Defaulted, Omitted };

// How the diagnostic text shows a field that carries a secret.
enum class Redact : std::uint8_t { No, Whole, EnvValues };

// One declared field: the key names it on the wire and in the diagnostic text, and the member
// pointer reaches its value inside an owner T.
template <class T, class M>
struct Field {
  using Owner = T;
  using Member = M;
  std::string_view key;
  M T::*member;
  FieldKind kind;
  Redact redact = Redact::No;
  // Returns a modified copy, so it can be chained onto req, opt, def or omit inside a constexpr
  // describe; the argument chooses whole hiding or EnvValues hiding.
  constexpr Field redacted(Redact r = Redact::Whole) const {
    Field f = *this;
    f.redact = r;
    return f;
  }
};

// Detects std::optional members: it guards opt and omit at compile time, and it picks the
// None/Some path and the omit-when-empty path when writing and in the diagnostic text.
template <class X>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};

// T and M are deduced from the member pointer, so every field passed to one record call must share
// the same owner type.
template <class T, class M>
constexpr Field<T, M> req(std::string_view key, M T::*m) {
  return {key, m, FieldKind::Required};
}
template <class T, class M>
constexpr Field<T, M> opt(std::string_view key, M T::*m) {
  // Optional and Omitted fields are read through Codec<std::optional>, which is what makes a null
  // clear them; requiring the type here keeps that true.
  static_assert(IsOptional<M>::value, "an optional field is a std::optional");
  return {key, m, FieldKind::Optional};
}
// The member's default initializer supplies the value when the key is absent, because read_held
// and read_json start from a value-initialized T.
template <class T, class M>
constexpr Field<T, M> def(std::string_view key, M T::*m) {
  return {key, m, FieldKind::Defaulted};
}
template <class T, class M>
constexpr Field<T, M> omit(std::string_view key, M T::*m) {
  static_assert(IsOptional<M>::value, "an omitted field is a std::optional");
  return {key, m, FieldKind::Omitted};
}

// The compile-time declaration of a record, returned by its describe and held once in decl_of;
// RecordOps turns it into key tables and per-field readers and writers.
template <class T, class... F>
struct RecordDecl {
  using Owner = T;
  // As errors name it: "AuthAckPayload", or "ServerMessage::Ack" for the
  // fields of an enum variant.
  std::string_view name;
  bool variant = false;   // "struct variant X" rather than "struct X"
  bool seq_form = true;   // the array form is read
  std::tuple<F...> fields;

  // Field count, which RecordOps caps at 64 because it tracks the keys seen in one 64-bit mask.
  static constexpr std::size_t size = sizeof...(F);
  // The text used in type and length errors: "struct " plus the name, or "struct variant " plus
  // the name for the fields of an enum variant.
  constexpr Expect expecting() const {
    return variant ? Expect("struct variant ", name) : Expect("struct ", name);
  }
  constexpr std::string_view debug_name() const {
    // Keeps only the part after the last "::", so "ServerMessage::Ack" shows as Ack in the
    // diagnostic text, while a name without "::" stays whole.
    const auto at = name.rfind("::");
    return at == std::string_view::npos ? name : name.substr(at + 2);
  }
  // Only the object form is read.
  constexpr RecordDecl map_only() const {
    RecordDecl r = *this;
    r.seq_form = false;
    return r;
  }
};

// Declares a plain record, with variant off and both the object form and the array form read.
template <class T, class... M>
constexpr auto record(std::string_view name, Field<T, M>... f) {
  return RecordDecl<T, Field<T, M>...>{name, false, true, {f...}};
}
// The fields of an enum variant, named "Enum::Variant".
template <class T, class... M>
constexpr auto struct_variant(std::string_view name, Field<T, M>... f) {
  return RecordDecl<T, Field<T, M>...>{name, true, true, {f...}};
}

// An enumeration written as one of its names.
template <class E>
struct EnumEntry {
  // The string read and written on the wire; the entry's position in the declaration is also the
  // index accepted from buffered content.
  std::string_view wire;
  E value;
  std::string_view debug;  // the variant's own name, for the diagnostic text
};
template <class E>
constexpr EnumEntry<E> variant(std::string_view wire, E value, std::string_view debug) {
  return {wire, value, debug};
}
template <class E, std::size_t N>
struct UnitEnumDecl {
  // entries and names run in parallel; names holds only the wire strings, so find_name and
  // unknown_variant can work on a plain array.
  std::array<EnumEntry<E>, N> entries;
  std::array<std::string_view, N> names;
};
template <class E, class... X>
constexpr auto unit_enum(EnumEntry<E> first, X... rest) {
  constexpr std::size_t n = 1 + sizeof...(X);
  UnitEnumDecl<E, n> d{{first, rest...}, {}};
  // Copies each wire string into names, so names[i] always matches entries[i].
  for (std::size_t i = 0; i < n; ++i) d.names[i] = d.entries[i].wire;
  return d;
}

// Enumerations with a payload are structs holding a std::variant `value`.
//
// Adjacently tagged: {"type": tag, "payload": content} or [tag, content].
enum class AdjKind : std::uint8_t {
  Unit,    // no content; absent or null
  Record,  // the alternative's `payload` member, read by its own codec
  Inline,  // the alternative itself is a record of fields (object only)
  Value,   // any JSON value, held whole in the alternative's `payload`
};
// One alternative of an adjacently tagged enum. Its position in the declaration must match the
// alternative's index in E::value, because writing looks the entry up by value.index().
template <class E>
struct AdjVariant {
  std::string_view wire;
  std::string_view name;
  AdjKind kind;
  // These read the content into E after emplacing the alternative. They are null for unit variants
  // and for the write-only makers.
  bool (*read_text)(JsonReader&, E&);
  bool (*read_held)(const Value&, HeldFlavor, ReadError&, E&);
  // Emplaces the empty alternative; it is set only by adj_unit, because unit variants have no
  // content to read.
  void (*make_unit)(E&);
};
template <class E, std::size_t N>
struct AdjEnumDecl {
  std::string_view type_name;  // "ServerMessage"
  std::string_view tag_key;
  std::string_view content_key;
  std::array<AdjVariant<E>, N> variants;
  // The wire names, in the same order as variants, for find_name and the unknown-variant error
  // text.
  std::array<std::string_view, N> names;
};

// Internally tagged: {"type": tag, fields...} or [tag, fields...].
template <class E>
struct IntVariant {
  std::string_view wire;
  std::string_view name;
  // Reads the fields from the other members (an object) or the other
  // elements (an array).
  bool (*read_rest)(const Value&, HeldFlavor, ReadError&, E&);
};
// tag_key names the member or first element that holds the variant name. The other members or
// elements go to the chosen variant's read_rest.
template <class E, std::size_t N>
struct IntEnumDecl {
  std::string_view type_name;
  std::string_view tag_key;
  std::array<IntVariant<E>, N> variants;
  std::array<std::string_view, N> names;
};

// True for each type with a describe overload found through Type<T>, including by
// argument-dependent lookup in T's namespace; the generic codecs below require it.
template <class T>
concept Described = requires { describe(Type<T>{}); };

// Each declaration is evaluated once, at compile time; the codecs refer to this one object rather
// than calling describe again.
template <class T>
inline constexpr auto decl_of = describe(Type<T>{});

// Left undefined, so a field of a type without a specialization below fails to compile. Each
// specialization reads text, reads a held Value, writes and shows debug text, except Timestamp,
// which has no readers.
template <class T>
struct Codec;

// ------------------------------------------------------------ held reading

// The state of a read from a held value.
struct Held {
  HeldFlavor flavor;
  ReadError& err;
  // Records the message and the value's position and clears the path, so the enclosing record and
  // vector readers can prepend their keys and indices as they return. It returns false so callers
  // can return it directly.
  bool fail(const Value& at, std::string message) {
    err.message = std::move(message);
    err.pos = at.pos();
    err.path.clear();
    return false;
  }
};

// Reads T from a held value.
template <class T>
bool read_held_into(const Value& v, HeldFlavor flavor, ReadError& err, T& out) {
  Held h{flavor, err};
  return Codec<T>::read(v, h, out);
}

template <class T>
Result<T> read_held(const Value& v, HeldFlavor flavor) {
  ReadError err;
  // Value-initialized, so absent Defaulted fields keep their declared defaults and absent Optional
  // fields stay empty.
  T out{};
  if (!read_held_into(v, flavor, err, out)) return err.to_error();
  return out;
}

// The same, keeping the error's parts (message, place, key path).
template <class T>
bool read_held(const Value& v, HeldFlavor flavor, T& out, ReadError& err) {
  return read_held_into(v, flavor, err, out);
}

// Reads T from a whole JSON text: nothing but white space after the value.
template <class T>
Result<T> read_json(std::string_view text) {
  JsonReader r(text);
  T out{};
  // Fails both on a read error and on anything but white space after the value; in either case the
  // reader's recorded error is returned.
  if (!Codec<T>::read(r, out) || !r.end()) return r.error().to_error();
  return out;
}

template <class T>
std::string write_json(const T& v) {
  std::string out;
  Codec<T>::write(out, v);
  return out;
}

template <class T>
std::string debug_text_of(const T& v) {
  std::string out;
  Codec<T>::debug(out, v);
  return out;
}

namespace detail {

// Takes an int, so the -1 that peek returns at the end of input is simply not a digit.
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

inline void prepend_path(ReadError& err, std::string segment) {
  // Paths are built from the inside out: the innermost reader fails first and each enclosing level
  // puts its segment in front. For example, index 2 followed by key env gives the path env, 2.
  err.path.insert(err.path.begin(), std::move(segment));
}

template <class N>
std::size_t find_name(const N& names, std::string_view s) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return names.size();
}

// A variant name given as a string (both paths) or, from a buffered value,
// as the variant's index.
template <class N>
bool read_identifier_text(JsonReader& r, const N& names, std::size_t& idx) {
  // Only a string is accepted from text; a numeric index is accepted only from a buffered held
  // value, in read_identifier_held.
  if (r.peek() == '"') {
    std::string_view s;
    if (!r.parse_str(s)) return false;
    idx = find_name(names, s);
    if (idx == names.size()) return r.fail_here(unknown_variant(s, names));
    return true;
  }
  return r.fail_invalid_type("variant identifier");
}

template <class N>
bool read_identifier_held(const Value& v, Held& h, const N& names, std::size_t& idx) {
  if (v.kind() == Value::Kind::String) {
    idx = find_name(names, v.as_string());
    if (idx == names.size()) return h.fail(v, unknown_variant(v.as_string(), names));
    return true;
  }
  // Under Content a variant may be named by its position. With three names, 2 selects the third,
  // and 3 fails with an invalid-value error whose bound is 3.
  if (v.kind() == Value::Kind::UInt && h.flavor == HeldFlavor::Content) {
    if (v.as_uint() >= names.size())
      return h.fail(v, invalid_value(Unexpected::unsigned_int(v.as_uint()),
                                     Expect("variant index 0 <= i < " + std::to_string(names.size()))));
    idx = static_cast<std::size_t>(v.as_uint());
    return true;
  }
  return h.fail(v, invalid_type(unexpected_of(v), "variant identifier"));
}

// A unit value: null (and, from a buffered payload, an empty object).
inline bool read_unit_text(JsonReader& r) {
  // Consumes the n and then requires the rest of null; any other first character is an invalid
  // type against unit.
  if (r.peek() == 'n') {
    r.eat();
    return r.parse_ident("ull");
  }
  return r.fail_invalid_type("unit");
}

inline bool read_unit_held(const Value& v, Held& h) {
  if (v.is_null()) return true;
  if (h.flavor == HeldFlavor::Content && v.is_object() && v.as_object().empty()) return true;
  return h.fail(v, invalid_type(unexpected_of(v), "unit"));
}

// An enum tag in the externally tagged form: a string, or an object whose
// one key is the name; `body` reads the value under that key.
template <class N, class Body>
bool read_enum_text(JsonReader& r, const N& names, std::size_t& idx, bool& in_object, Body&& body) {
  // Takes one of two forms: a bare string selects a variant with no value, and {"name": value}
  // passes the reader, positioned at the value, to body with true. in_object tells the caller
  // which form was seen.
  const int c = r.peek();
  if (c == '"') {
    in_object = false;
    std::string_view s;
    if (!r.parse_str(s)) return false;
    idx = find_name(names, s);
    if (idx == names.size()) return r.fail_here(unknown_variant(s, names));
    return body(r, false);
  }
  if (c == '{') {
    in_object = true;
    // enter can fail before the brace is consumed; the matching leave comes once the body has read
    // the value.
    if (!r.enter()) return false;
    r.eat();
    if (!read_identifier_text(r, names, idx)) return false;
    if (!r.colon()) return false;
    if (!body(r, true)) return false;
    r.leave();
    // The single key must close the object: a second member, or input that ends here, is an error.
    const int e = r.peek();
    if (e == '}') {
      r.eat();
      return true;
    }
    if (e == -1) return r.fail_here("EOF while parsing an object");
    return r.fail_here("expected value");
  }
  if (c == -1) return r.fail_peek("EOF while parsing a value");
  return r.fail_peek("expected value");
}

// The same from a held value; body(value or nullptr).
template <class N, class Body>
bool read_enum_held(const Value& v, Held& h, const N& names, std::size_t& idx, Body&& body) {
  if (v.kind() == Value::Kind::String) {
    idx = find_name(names, v.as_string());
    if (idx == names.size()) return h.fail(v, unknown_variant(v.as_string(), names));
    return body(static_cast<const Value*>(nullptr));
  }
  if (v.is_object()) {
    const auto& m = v.as_object();
    // A held map must have exactly one member, whose key names the variant. body gets that
    // member's value, or nullptr in the bare-string form.
    if (m.size() != 1) return h.fail(v, invalid_value(Unexpected::map(), "map with a single key"));
    idx = find_name(names, m[0].first);
    if (idx == names.size()) return h.fail(v, unknown_variant(m[0].first, names));
    return body(&m[0].second);
  }
  return h.fail(v, invalid_type(unexpected_of(v), "string or map"));
}

// Per-record tables built from the declaration.
template <class T>
struct RecordOps {
  // A reference to the shared declaration; every table below is computed from it at compile time.
  static constexpr auto& d = decl_of<T>;
  using D = std::remove_cvref_t<decltype(d)>;
  static constexpr std::size_t N = D::size;
  // Keys already seen are tracked as bits of one std::uint64_t, bit i for field i, so more than 64
  // fields would not fit.
  static_assert(N <= 64, "a record has at most 64 fields");

  template <std::size_t I>
  using FieldAt = std::remove_cvref_t<decltype(std::get<I>(d.fields))>;
  template <std::size_t I>
  using MemberAt = typename FieldAt<I>::Member;

  template <std::size_t... I>
  static constexpr auto make_keys(std::index_sequence<I...>) {
    return std::array<std::string_view, N>{std::get<I>(d.fields).key...};
  }
  template <std::size_t... I>
  static constexpr auto make_kinds(std::index_sequence<I...>) {
    return std::array<FieldKind, N>{std::get<I>(d.fields).kind...};
  }
  template <std::size_t I>
  static bool read_text_at(JsonReader& r, T& out) {
    return Codec<MemberAt<I>>::read(r, out.*(std::get<I>(d.fields).member));
  }
  template <std::size_t I>
  static bool read_held_at(const Value& v, Held& h, T& out) {
    return Codec<MemberAt<I>>::read(v, h, out.*(std::get<I>(d.fields).member));
  }
  template <std::size_t... I>
  static constexpr auto make_text(std::index_sequence<I...>) {
    return std::array<bool (*)(JsonReader&, T&), N>{&read_text_at<I>...};
  }
  template <std::size_t... I>
  static constexpr auto make_held(std::index_sequence<I...>) {
    return std::array<bool (*)(const Value&, Held&, T&), N>{&read_held_at<I>...};
  }

  static constexpr auto keys = make_keys(std::make_index_sequence<N>{});
  static constexpr auto kinds = make_kinds(std::make_index_sequence<N>{});
  // Built on first use only: a record that is only written has no readers.
  template <class = void>
  static constexpr auto text = make_text(std::make_index_sequence<N>{});
  // The held readers are delayed the same way; the <> at each use is what instantiates them.
  template <class = void>
  static constexpr auto held = make_held(std::make_index_sequence<N>{});

  // Linear search by key, with the size comparison as a quick reject before the characters are
  // compared; returns N for an unknown key.
  static std::size_t find(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i)
      if (keys[i].size() == key.size() && keys[i] == key) return i;
    return N;
  }

  // In the array form only Defaulted fields may be left off; Required, Optional and Omitted fields
  // each need an element.
  static bool needs_element(FieldKind k) { return k != FieldKind::Defaulted; }

  // Reads members in any order after the opening brace. Unknown keys have their values skipped and
  // a repeated known key fails. Required fields are checked only once the members run out, and
  // absent non-required fields keep whatever out already holds.
  static bool read_map_text(JsonReader& r, T& out) {
    std::uint64_t seen = 0;
    bool first = true;
    for (;;) {
      bool has = false;
      std::string_view key;
      if (!r.next_key(first, has, key)) return false;
      if (!has) break;
      const std::size_t i = find(key);
      if (i == N) {
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
      // Example: {"name":"a","name":"b"} sets bit 0 on the first key and fails on the second with
      // a duplicate-field error.
      if (seen & (std::uint64_t{1} << i)) return r.fail_in_container('}', duplicate_field(keys[i]));
      seen |= std::uint64_t{1} << i;
      if (!r.colon() || !text<>[i](r, out)) return false;
    }
    // Balances the enter done in read, before the required-field check and end_map.
    r.leave();
    for (std::size_t i = 0; i < N; ++i)
      if (!(seen & (std::uint64_t{1} << i)) && kinds[i] == FieldKind::Required)
        return r.fail_in_container('}', missing_field(keys[i]));
    return r.end_map();
  }

  // Elements are taken in declared order, one per field; for ServiceWatch, [] fails on name with
  // length 0 because a Required field needs an element.
  static bool read_seq_text(JsonReader& r, T& out) {
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      bool has = false;
      if (!r.next_element(first, has)) return false;
      if (!has) {
        if (!needs_element(kinds[i])) continue;
        return r.fail_in_container(']', invalid_length(i, with_elements(d.expecting(), N)));
      }
      if (!text<>[i](r, out)) return false;
    }
    r.leave();
    return r.end_seq();
  }

  // The array form is tried only while the declaration allows it, which map_only turns off; any
  // other value is an invalid type against the record's expected text.
  static bool read(JsonReader& r, T& out) {
    const int c = r.peek();
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      return read_map_text(r, out);
    }
    if (c == '[' && d.seq_form) {
      if (!r.enter()) return false;
      r.eat();
      return read_seq_text(r, out);
    }
    return r.fail_invalid_type(d.expecting());
  }

  // Follows the same rules as the text reader, but a failing field also gets its key, or its index
  // in the array form, put in front of the error path.
  static bool read(const Value& v, Held& h, T& out) {
    if (v.is_object()) {
      std::uint64_t seen = 0;
      for (const auto& [key, val] : v.as_object()) {
        const std::size_t i = find(key);
        if (i == N) continue;
        if (seen & (std::uint64_t{1} << i)) return h.fail(val, duplicate_field(keys[i]));
        seen |= std::uint64_t{1} << i;
        if (!held<>[i](val, h, out)) {
          prepend_path(h.err, key);
          return false;
        }
      }
      for (std::size_t i = 0; i < N; ++i)
        if (!(seen & (std::uint64_t{1} << i)) && kinds[i] == FieldKind::Required)
          return h.fail(v, missing_field(keys[i]));
      return true;
    }
    if (v.is_array() && d.seq_form) {
      const auto& a = v.as_array();
      for (std::size_t i = 0; i < N; ++i) {
        // Example: for ServiceWatch, ["x"] fills name and leaves action and max_restarts at their
        // defaults, because both are Defaulted.
        if (i >= a.size()) {
          if (!needs_element(kinds[i])) continue;
          return h.fail(v, invalid_length(i, with_elements(d.expecting(), N)));
        }
        if (!held<>[i](a[i], h, out)) {
          prepend_path(h.err, std::to_string(i));
          return false;
        }
      }
      // Extra trailing elements fail under Content and JsonValue with different texts and are
      // ignored under Toml. For example, ["x","alert",3,4] for ServiceWatch fails with length 4
      // except under Toml.
      if (a.size() > N) {
        switch (h.flavor) {
          case HeldFlavor::Content: return h.fail(v, invalid_length(a.size(), elements_in_sequence(N)));
          case HeldFlavor::JsonValue: return h.fail(v, invalid_length(a.size(), "fewer elements in array"));
          case HeldFlavor::Toml: break;
        }
      }
      return true;
    }
    return h.fail(v, invalid_type(unexpected_of(v), d.expecting()));
  }

  // Writes one "key":value member. An Omitted optional with no value is skipped entirely, while an
  // Optional one is written as null by the optional codec.
  template <std::size_t I>
  static void write_at(std::string& out, const T& v, bool& first) {
    const auto& f = std::get<I>(d.fields);
    const auto& m = v.*(f.member);
    if constexpr (IsOptional<MemberAt<I>>::value) {
      if (f.kind == FieldKind::Omitted && !m.has_value()) return;
    }
    // first is shared across all fields, so commas go only between members actually written, even
    // when the leading fields were skipped.
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, f.key);
    out.push_back(':');
    Codec<MemberAt<I>>::write(out, m);
  }
  template <std::size_t... I>
  static void write_all(std::string& out, const T& v, std::index_sequence<I...>) {
    bool first = true;
    (write_at<I>(out, v, first), ...);
  }
  static void write(std::string& out, const T& v) {
    out.push_back('{');
    write_all(out, v, std::make_index_sequence<N>{});
    out.push_back('}');
  }
  // The fields alone, each preceded by a comma: for an enum whose tag is
  // written before them.
  static void write_fields_after_tag(std::string& out, const T& v) {
    // Starts as not first, so every written field, the first included, gets a leading comma after
    // the tag already in out.
    bool first = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) { (write_at<I>(out, v, first), ...); }(
        std::make_index_sequence<N>{});
  }

  // Shows a secret field without its value. Optional wrappers stay visible as None or Some(...),
  // so whether a secret is set still shows.
  template <class M>
  static void debug_redacted(std::string& out, const M& m, Redact how) {
    if constexpr (IsOptional<M>::value) {
      if (!m.has_value()) {
        out += "None";
        return;
      }
      out += "Some(";
      debug_redacted(out, *m, how);
      out += ")";
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
      // Example: ["PATH=/bin", "TOKEN"] shows as ["PATH=<redacted>", <redacted>]. The part before
      // the first = is escaped by append_debug_string, and its first and last characters are
      // dropped so one pair of quotes encloses both the name and the marker.
      if (how == Redact::EnvValues) {
        // The names of environment entries stay readable; their values may
        // be secrets.
        out += "[";
        bool first = true;
        for (const auto& e : m) {
          if (!first) out += ", ";
          first = false;
          const auto eq = e.find('=');
          if (eq == std::string::npos) {
            out += "<redacted>";
          } else {
            out += "\"";
            std::string name;
            append_debug_string(name, std::string_view(e).substr(0, eq));
            out.append(name, 1, name.size() - 2);
            out += "=<redacted>\"";
          }
        }
        out += "]";
      } else {
        // Any other redaction of a string list hides the whole list.
        out += "<redacted>";
      }
    } else {
      // Every type other than a string list is hidden whole, whatever the Redact value.
      out += "<redacted>";
    }
  }

  // The key is written raw and unquoted, followed by the value or its redacted form; whether a ",
  // " separator comes first is decided at compile time from I.
  template <std::size_t I>
  static void debug_at(std::string& out, const T& v) {
    const auto& f = std::get<I>(d.fields);
    if (I) out += ", ";
    out += f.key;
    out += ": ";
    if (f.redact != Redact::No) {
      debug_redacted(out, v.*(f.member), f.redact);
    } else {
      Codec<MemberAt<I>>::debug(out, v.*(f.member));
    }
  }
  // "Name { a: 1, b: None }"; "Name" alone when there are no fields.
  static void debug(std::string& out, const T& v) {
    out += d.debug_name();
    if constexpr (N > 0) {
      out += " { ";
      [&]<std::size_t... I>(std::index_sequence<I...>) { (debug_at<I>(out, v), ...); }(
          std::make_index_sequence<N>{});
      out += " }";
    }
  }
};

// Accepts "alert" or {"alert": null}; in the object form the value after the key must be null.
template <class E, std::size_t N>
bool read_unit_enum_text(JsonReader& r, const UnitEnumDecl<E, N>& d, E& out) {
  std::size_t idx = 0;
  bool in_object = false;
  return read_enum_text(r, d.names, idx, in_object, [&](JsonReader& rr, bool body) {
    out = d.entries[idx].value;
    return body ? read_unit_text(rr) : true;
  });
}

// From a held value the object form also accepts an empty object as the unit under Content,
// through read_unit_held.
template <class E, std::size_t N>
bool read_unit_enum_held(const Value& v, Held& h, const UnitEnumDecl<E, N>& d, E& out) {
  std::size_t idx = 0;
  return read_enum_held(v, h, d.names, idx, [&](const Value* body) {
    out = d.entries[idx].value;
    return body ? read_unit_held(*body, h) : true;
  });
}

// Returns the first entry with that value, or nullptr for a value no entry declares; the writers
// then fall back to an empty string or to ?.
template <class E, std::size_t N>
const EnumEntry<E>* find_entry(const UnitEnumDecl<E, N>& d, E v) {
  for (const auto& e : d.entries)
    if (e.value == v) return &e;
  return nullptr;
}

// ----- adjacently tagged

template <class E, std::size_t N>
bool read_adj_tag_text(JsonReader& r, const AdjEnumDecl<E, N>& d, std::size_t& idx) {
  bool in_object = false;
  return read_enum_text(r, d.names, idx, in_object,
                        [](JsonReader& rr, bool body) { return body ? read_unit_text(rr) : true; });
}

template <class E, std::size_t N>
bool read_adj_tag_held(const Value& v, Held& h, const AdjEnumDecl<E, N>& d, std::size_t& idx) {
  return read_enum_held(v, h, d.names, idx,
                        [&](const Value* body) { return body ? read_unit_held(*body, h) : true; });
}

// The content of a variant: for a unit variant only null, read as any value
// would be.
template <class E, std::size_t N>
bool read_adj_content_text(JsonReader& r, const AdjEnumDecl<E, N>& d, const AdjVariant<E>& var, E& out) {
  // A non-unit variant hands the reader to its own reader, which emplaces the alternative; a unit
  // variant accepts only null.
  if (var.kind != AdjKind::Unit) return var.read_text(r, out);
  const Expect exp("unit variant ", d.type_name, "::", var.name);
  const int c = r.peek();
  if (c == 'n') {
    r.eat();
    if (!r.parse_ident("ull")) return false;
    var.make_unit(out);
    return true;
  }
  // An opened container is never accepted: the closing bracket is consumed only when it follows at
  // once, so the error lands after {} or [], and otherwise just inside the opening bracket.
  if (c == '{' || c == '[') {
    if (!r.enter()) return false;
    r.eat();
    if (r.peek() == (c == '{' ? '}' : ']')) r.eat();
    return r.fail_here(invalid_type(c == '{' ? Unexpected::map() : Unexpected::seq(), exp));
  }
  return r.fail_invalid_type(exp);
}

template <class E, std::size_t N>
bool read_adj_content_held(const Value& v, Held& h, const AdjEnumDecl<E, N>& d, const AdjVariant<E>& var,
                           E& out) {
  // Unlike read_unit_held, this requires a unit variant's content to be null; an empty object
  // fails even under Content.
  if (var.kind != AdjKind::Unit) return var.read_held(v, h.flavor, h.err, out);
  if (!v.is_null()) return h.fail(v, invalid_type(unexpected_of(v), Expect("unit variant ", d.type_name, "::", var.name)));
  var.make_unit(out);
  return true;
}

// Reads an adjacently tagged enum from the text.
template <class E, std::size_t N>
bool read_adjacent_text(JsonReader& r, const AdjEnumDecl<E, N>& d, E& out) {
  // In the object form other keys are skipped, the tag and the content may come in either order,
  // and at most one of each is allowed. A unit variant may leave out the content.
  const Expect expecting("adjacently tagged enum ", d.type_name);
  const int c = r.peek();
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    // The next key that counts: 0 tag, 1 content, 2 end of object.
    auto next_relevant = [&](int& which) {
      for (;;) {
        bool has = false;
        std::string_view key;
        if (!r.next_key(first, has, key)) return false;
        if (!has) {
          which = 2;
          return true;
        }
        if (key == d.tag_key) {
          which = 0;
          return true;
        }
        if (key == d.content_key) {
          which = 1;
          return true;
        }
        // An irrelevant member: its value is skipped and the search goes on.
        if (!r.colon() || !r.skip_value()) return false;
      }
    };
    // After the tag and the content only irrelevant keys may follow; a second tag or content key
    // is a duplicate-field error.
    auto finish = [&]() {
      int which = 0;
      if (!next_relevant(which)) return false;
      if (which == 0) return r.fail_in_container('}', duplicate_field(d.tag_key));
      if (which == 1) return r.fail_in_container('}', duplicate_field(d.content_key));
      r.leave();
      return r.end_map();
    };
    int which = 0;
    if (!next_relevant(which)) return false;
    // Neither key was found, which is reported as a missing tag.
    if (which == 2) return r.fail_in_container('}', missing_field(d.tag_key));
    if (which == 0) {
      std::size_t idx = 0;
      if (!r.colon() || !read_adj_tag_text(r, d, idx)) return false;
      const auto& var = d.variants[idx];
      int second = 0;
      if (!next_relevant(second)) return false;
      if (second == 0) return r.fail_in_container('}', duplicate_field(d.tag_key));
      // The object ended after the tag. For a unit variant this is accepted and the alternative is
      // emplaced; for any other it is a missing content field.
      if (second == 2) {
        if (var.kind != AdjKind::Unit) return r.fail_in_container('}', missing_field(d.content_key));
        var.make_unit(out);
        r.leave();
        return r.end_map();
      }
      if (!r.colon() || !read_adj_content_text(r, d, var, out)) return false;
      return finish();
    }
    // The content comes first: hold it until the tag is known.
    Value content;
    // parse_value buffers the content as a Value, because which alternative to read it as is not
    // known until the tag arrives.
    if (!r.colon() || !r.parse_value(content)) return false;
    int second = 0;
    if (!next_relevant(second)) return false;
    if (second == 1) return r.fail_in_container('}', duplicate_field(d.content_key));
    if (second == 2) return r.fail_in_container('}', missing_field(d.tag_key));
    std::size_t idx = 0;
    if (!r.colon() || !read_adj_tag_text(r, d, idx)) return false;
    ReadError err;
    // The buffered content is read under Content rules into its own ReadError, which fail_held
    // then hands to the text reader.
    Held held{HeldFlavor::Content, err};
    if (!read_adj_content_held(content, held, d, d.variants[idx], out)) {
      // Placed like the reader's own errors: after the object when it ends here.
      if (r.peek() == '}') r.eat();
      return r.fail_held(std::move(err));
    }
    return finish();
  }
  // The [tag, content] form: the tag must be a string here, and an empty or one-element array
  // fails with length 0 or 1.
  if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    bool has = false;
    if (!r.next_element(first, has)) return false;
    if (!has) return r.fail_in_container(']', invalid_length(0, expecting.text()));
    std::size_t idx = 0;
    if (!read_identifier_text(r, d.names, idx)) return false;
    if (!r.next_element(first, has)) return false;
    if (!has) return r.fail_in_container(']', invalid_length(1, expecting.text()));
    if (!read_adj_content_text(r, d, d.variants[idx], out)) return false;
    r.leave();
    return r.end_seq();
  }
  if (c == -1) return r.fail_peek("EOF while parsing a value");
  return r.fail_invalid_type(expecting);
}

template <class E, std::size_t N>
bool read_adjacent_held(const Value& v, Held& h, const AdjEnumDecl<E, N>& d, E& out) {
  // Same structure as the text reader, but it walks the held members in order with an index. Each
  // error is placed at the offending member, or at the whole object when a key is missing.
  const Expect expecting("adjacently tagged enum ", d.type_name);
  if (v.is_object()) {
    const auto& m = v.as_object();
    std::size_t at = 0;
    // Advances at past the next tag or content member and reports which one it was; once the
    // members run out it reports 2 and nullptr.
    auto next_relevant = [&](int& which, const Value*& val) {
      while (at < m.size()) {
        const auto& [k, x] = m[at++];
        if (k == d.tag_key) {
          which = 0;
          val = &x;
          return;
        }
        if (k == d.content_key) {
          which = 1;
          val = &x;
          return;
        }
      }
      which = 2;
      val = nullptr;
    };
    auto finish = [&]() {
      int which = 0;
      const Value* x = nullptr;
      next_relevant(which, x);
      if (which == 0) return h.fail(*x, duplicate_field(d.tag_key));
      if (which == 1) return h.fail(*x, duplicate_field(d.content_key));
      return true;
    };
    int which = 0;
    const Value* first = nullptr;
    next_relevant(which, first);
    if (which == 2) return h.fail(v, missing_field(d.tag_key));
    int second = 0;
    const Value* other = nullptr;
    if (which == 0) {
      std::size_t idx = 0;
      if (!read_adj_tag_held(*first, h, d, idx)) return false;
      const auto& var = d.variants[idx];
      next_relevant(second, other);
      if (second == 0) return h.fail(*other, duplicate_field(d.tag_key));
      if (second == 2) {
        if (var.kind != AdjKind::Unit) return h.fail(v, missing_field(d.content_key));
        var.make_unit(out);
        return true;
      }
      if (!read_adj_content_held(*other, h, d, var, out)) return false;
      return finish();
    }
    next_relevant(second, other);
    if (second == 1) return h.fail(*other, duplicate_field(d.content_key));
    if (second == 2) return h.fail(v, missing_field(d.tag_key));
    std::size_t idx = 0;
    if (!read_adj_tag_held(*other, h, d, idx)) return false;
    // The content came first, so it is read only after the tag that follows it has chosen the
    // variant.
    if (!read_adj_content_held(*first, h, d, d.variants[idx], out)) return false;
    return finish();
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty()) return h.fail(v, invalid_length(0, expecting.text()));
    std::size_t idx = 0;
    // Under Content the tag in the array form may be an index, as read_identifier_held allows.
    if (!read_identifier_held(a[0], h, d.names, idx)) return false;
    if (a.size() < 2) return h.fail(v, invalid_length(1, expecting.text()));
    if (!read_adj_content_held(a[1], h, d, d.variants[idx], out)) return false;
    // Extra elements after the content follow the same flavor rules as a record's array form.
    if (a.size() > 2) {
      switch (h.flavor) {
        case HeldFlavor::Content: return h.fail(v, invalid_length(a.size(), elements_in_sequence(2)));
        case HeldFlavor::JsonValue: return h.fail(v, invalid_length(a.size(), "fewer elements in array"));
        case HeldFlavor::Toml: break;
      }
    }
    return true;
  }
  return h.fail(v, invalid_type(unexpected_of(v), expecting));
}

// ----- internally tagged

template <class E, std::size_t N>
bool read_internal_rest(const IntEnumDecl<E, N>& d, std::size_t idx, const Value& rest, ReadError& err, E& out) {
  // The remaining members or elements are rebuilt into a new Value, so they are always read with
  // Content rules, whatever the origin.
  return d.variants[idx].read_rest(rest, HeldFlavor::Content, err, out);
}

template <class E, std::size_t N>
bool read_internal_text(JsonReader& r, const IntEnumDecl<E, N>& d, E& out) {
  const int c = r.peek();
  // N marks that no tag has been read yet, which detects both a repeated tag and a missing one.
  std::size_t idx = N;
  Value rest;
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    Value::Object members;
    bool first = true;
    for (;;) {
      bool has = false;
      std::string_view key;
      if (!r.next_key(first, has, key)) return false;
      if (!has) break;
      if (key == d.tag_key) {
        if (idx != N) return r.fail_in_container('}', duplicate_field(d.tag_key));
        if (!r.colon() || !read_identifier_text(r, d.names, idx)) return false;
        continue;
      }
      // Non-tag members go into the buffer in their original order, each key copied into an owned
      // string.
      members.emplace_back(std::string(key), Value());
      if (!r.colon() || !r.parse_value(members.back().second)) return false;
    }
    r.leave();
    // A missing tag is reported before end_map is called.
    if (idx == N) return r.fail_in_container('}', missing_field(d.tag_key));
    if (!r.end_map()) return false;
    rest = Value::object(std::move(members));
  } else if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    bool has = false;
    if (!r.next_element(first, has)) return false;
    // An empty array has no tag and is reported as a missing tag field, not as a length error.
    if (!has) return r.fail_in_container(']', missing_field(d.tag_key));
    if (!read_identifier_text(r, d.names, idx)) return false;
    Value::Array items;
    for (;;) {
      if (!r.next_element(first, has)) return false;
      if (!has) break;
      items.emplace_back();
      if (!r.parse_value(items.back())) return false;
    }
    r.leave();
    if (!r.end_seq()) return false;
    rest = Value::array(std::move(items));
  } else {
    return r.fail_invalid_type(Expect("internally tagged enum ", d.type_name));
  }
  ReadError err;
  // Errors from the buffered rest are kept in their own ReadError and handed to the reader by
  // fail_held.
  if (!read_internal_rest(d, idx, rest, err, out)) return r.fail_held(std::move(err));
  return true;
}

template <class E, std::size_t N>
bool read_internal_held(const Value& v, Held& h, const IntEnumDecl<E, N>& d, E& out) {
  std::size_t idx = N;
  Value rest;
  if (v.is_object()) {
    Value::Object members;
    for (const auto& [k, x] : v.as_object()) {
      if (k == d.tag_key) {
        if (idx != N) return h.fail(x, duplicate_field(d.tag_key));
        if (!read_identifier_held(x, h, d.names, idx)) return false;
        continue;
      }
      members.emplace_back(k, x);
    }
    if (idx == N) return h.fail(v, missing_field(d.tag_key));
    rest = Value::object(std::move(members));
  } else if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty()) return h.fail(v, missing_field(d.tag_key));
    if (!read_identifier_held(a[0], h, d.names, idx)) return false;
    rest = Value::array(Value::Array(a.begin() + 1, a.end()));
  } else {
    return h.fail(v, invalid_type(unexpected_of(v), Expect("internally tagged enum ", d.type_name)));
  }
  if (!read_internal_rest(d, idx, rest, h.err, out)) {
    // The rebuilt rest may carry no position of its own; when the error has none, it is placed at
    // the original value.
    if (!h.err.pos.known()) h.err.pos = v.pos();
    return false;
  }
  return true;
}

}  // namespace detail

// ------------------------------------------------------------ variant makers

// The variant tables of tagged enums, built from the alternatives' types.
// E is a struct with a std::variant member `value`.
template <class E, class V>
constexpr AdjVariant<E> adj_unit(std::string_view wire, std::string_view name) {
  // The unary + turns each capture-less lambda into a plain function pointer that the constexpr
  // table can hold; unit variants need only make_unit.
  return {wire, name, AdjKind::Unit, nullptr, nullptr, +[](E& e) { e.value.template emplace<V>(); }};
}
// Variants of an enum that is only written.
template <class E, class V>
constexpr AdjVariant<E> adj_record_out(std::string_view wire, std::string_view name) {
  // These have no readers and no make_unit, so the entries serve only write, debug and wire_name.
  return {wire, name, AdjKind::Record, nullptr, nullptr, nullptr};
}
template <class E, class V>
constexpr AdjVariant<E> adj_inline_out(std::string_view wire, std::string_view name) {
  return {wire, name, AdjKind::Inline, nullptr, nullptr, nullptr};
}

// For alternatives holding a payload member of any codec type. The alternative is emplaced first
// so the payload is read straight into place, and a fresh Held is built from the flavor and error
// passed in.
template <class E, class V>
constexpr AdjVariant<E> adj_record(std::string_view wire, std::string_view name) {
  using P = decltype(V::payload);
  return {wire, name, AdjKind::Record,
          +[](JsonReader& r, E& e) { return Codec<P>::read(r, e.value.template emplace<V>().payload); },
          +[](const Value& v, HeldFlavor f, ReadError& err, E& e) {
            Held h{f, err};
            return Codec<P>::read(v, h, e.value.template emplace<V>().payload);
          },
          nullptr};
}
// For alternatives that are records themselves and so need their own describe; the content's
// members or elements are the alternative's fields.
template <class E, class V>
constexpr AdjVariant<E> adj_inline(std::string_view wire, std::string_view name) {
  return {wire, name, AdjKind::Inline,
          +[](JsonReader& r, E& e) { return Codec<V>::read(r, e.value.template emplace<V>()); },
          +[](const Value& v, HeldFlavor f, ReadError& err, E& e) {
            Held h{f, err};
            return Codec<V>::read(v, h, e.value.template emplace<V>());
          },
          nullptr};
}
// Any JSON value is kept as the payload, and both paths store the deduplicated() form of what was
// parsed or held.
template <class E, class V>
constexpr AdjVariant<E> adj_value(std::string_view wire, std::string_view name) {
  return {wire, name, AdjKind::Value,
          +[](JsonReader& r, E& e) {
            auto& p = e.value.template emplace<V>().payload;
            if (!r.parse_value(p)) return false;
            p = p.deduplicated();
            return true;
          },
          +[](const Value& v, HeldFlavor, ReadError&, E& e) {
            e.value.template emplace<V>().payload = v.deduplicated();
            return true;
          },
          nullptr};
}

template <class E, class... X>
constexpr auto adjacently_tagged(std::string_view type_name, std::string_view tag_key,
                                 std::string_view content_key, AdjVariant<E> first, X... rest) {
  constexpr std::size_t n = 1 + sizeof...(X);
  // names copies each variant's wire string, in order.
  AdjEnumDecl<E, n> d{type_name, tag_key, content_key, {first, rest...}, {}};
  for (std::size_t i = 0; i < n; ++i) d.names[i] = d.variants[i].wire;
  return d;
}

// Example: an object holding the tag plus an extra key x reads as this unit variant, but an array
// with the tag followed by 1 fails with length 1 against zero elements.
template <class E, class V>
constexpr IntVariant<E> int_unit(std::string_view wire, std::string_view name) {
  return {wire, name, +[](const Value& rest, HeldFlavor f, ReadError& err, E& e) {
            e.value.template emplace<V>();
            // Other keys are ignored; other elements are not.
            if (rest.is_array() && !rest.as_array().empty()) {
              Held h{f, err};
              return h.fail(rest, invalid_length(rest.as_array().size(), elements_in_sequence(0)));
            }
            return true;
          }};
}
// V must be a described record. The rest, an object or an array, is read in that record's object
// or array form, so its field rules apply unchanged.
template <class E, class V>
constexpr IntVariant<E> int_fields(std::string_view wire, std::string_view name) {
  return {wire, name, +[](const Value& rest, HeldFlavor f, ReadError& err, E& e) {
            Held h{f, err};
            return Codec<V>::read(rest, h, e.value.template emplace<V>());
          }};
}
template <class E, class... X>
constexpr auto internally_tagged(std::string_view type_name, std::string_view tag_key, IntVariant<E> first,
                                 X... rest) {
  constexpr std::size_t n = 1 + sizeof...(X);
  IntEnumDecl<E, n> d{type_name, tag_key, {first, rest...}, {}};
  for (std::size_t i = 0; i < n; ++i) d.names[i] = d.variants[i].wire;
  return d;
}

// ------------------------------------------------------------ codecs

template <>
struct Codec<bool> {
  static bool read(JsonReader& r, bool& out) {
    const int c = r.peek();
    if (c == 't') {
      r.eat();
      out = true;
      return r.parse_ident("rue");
    }
    if (c == 'f') {
      r.eat();
      out = false;
      return r.parse_ident("alse");
    }
    return r.fail_invalid_type("a boolean");
  }
  static bool read(const Value& v, Held& h, bool& out) {
    // A held value must be a Bool; strings and numbers are not converted.
    if (v.kind() != Value::Kind::Bool) return h.fail(v, invalid_type(unexpected_of(v), "a boolean"));
    out = v.as_bool();
    return true;
  }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <>
struct Codec<std::string> {
  static bool read(JsonReader& r, std::string& out) {
    if (r.peek() == '"') {
      std::string_view s;
      if (!r.parse_str(s)) return false;
      out.assign(s);
      return true;
    }
    return r.fail_invalid_type("a string");
  }
  static bool read(const Value& v, Held& h, std::string& out) {
    if (v.kind() != Value::Kind::String) return h.fail(v, invalid_type(unexpected_of(v), "a string"));
    out = v.as_string();
    return true;
  }
  static void write(std::string& out, const std::string& v) { json::append_string(out, v); }
  static void debug(std::string& out, const std::string& v) { append_debug_string(out, v); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  // The width name used as the expected type in errors, such as u8 for an 8-bit unsigned type or
  // i64 for a 64-bit signed one.
  static constexpr std::string_view name() {
    if constexpr (std::is_unsigned_v<T>) {
      if constexpr (sizeof(T) == 1) return "u8";
      else if constexpr (sizeof(T) == 2) return "u16";
      else if constexpr (sizeof(T) == 4) return "u32";
      else return "u64";
    } else {
      if constexpr (sizeof(T) == 1) return "i8";
      else if constexpr (sizeof(T) == 2) return "i16";
      else if constexpr (sizeof(T) == 4) return "i32";
      else return "i64";
    }
  }
  // Example for std::uint8_t: 255 fits, while 256 fails and leaves out unchanged.
  static bool from_u64(std::uint64_t u, T& out) {
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  // Negative values never fit an unsigned type; for signed types both bounds are checked after
  // widening them to std::int64_t. Example for std::int8_t: -128 fits and -129 fails.
  static bool from_i64(std::int64_t i, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return false;
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return false;
    }
    out = static_cast<T>(i);
    return true;
  }
  static bool read(JsonReader& r, T& out) {
    const int c = r.peek();
    if (c == '-' || detail::is_digit(c)) {
      Number n;
      if (!r.parse_number(n)) return false;
      // The number is parsed at full width first and then narrowed. An out-of-range integer is an
      // invalid value, while a number the parser classed as floating is an invalid type.
      switch (n.kind) {
        case Number::Kind::U64:
          if (from_u64(n.u, out)) return true;
          return r.fail_here(invalid_value(Unexpected::unsigned_int(n.u), name()));
        case Number::Kind::I64:
          if (from_i64(n.i, out)) return true;
          return r.fail_here(invalid_value(Unexpected::signed_int(n.i), name()));
        case Number::Kind::F64:
          return r.fail_here(invalid_type(Unexpected::floating(n.f), name()));
      }
    }
    return r.fail_invalid_type(name());
  }
  // A held Float, or any other non-integer kind, falls to the invalid-type branch.
  static bool read(const Value& v, Held& h, T& out) {
    switch (v.kind()) {
      case Value::Kind::UInt:
        if (from_u64(v.as_uint(), out)) return true;
        return h.fail(v, invalid_value(Unexpected::unsigned_int(v.as_uint()), name()));
      case Value::Kind::Int:
        if (from_i64(v.as_int(), out)) return true;
        return h.fail(v, invalid_value(Unexpected::signed_int(v.as_int()), name()));
      default:
        return h.fail(v, invalid_type(unexpected_of(v), name()));
    }
  }
  static void write(std::string& out, T v) {
    if constexpr (std::is_unsigned_v<T>) {
      json::append_u64(out, v);
    } else {
      json::append_i64(out, v);
    }
  }
  // The diagnostic text shows an integer exactly as it is written.
  static void debug(std::string& out, T v) { write(out, v); }
};

template <class T>
  requires std::is_floating_point_v<T>
struct Codec<T> {
  static constexpr std::string_view name() { return sizeof(T) == 4 ? "f32" : "f64"; }
  // Every JSON number is accepted and converted with static_cast, integers included, with no range
  // or precision check.
  static bool read(JsonReader& r, T& out) {
    const int c = r.peek();
    if (c == '-' || detail::is_digit(c)) {
      Number n;
      if (!r.parse_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::U64: out = static_cast<T>(n.u); break;
        case Number::Kind::I64: out = static_cast<T>(n.i); break;
        case Number::Kind::F64: out = static_cast<T>(n.f); break;
      }
      return true;
    }
    return r.fail_invalid_type(name());
  }
  static bool read(const Value& v, Held& h, T& out) {
    switch (v.kind()) {
      case Value::Kind::UInt: out = static_cast<T>(v.as_uint()); return true;
      case Value::Kind::Int: out = static_cast<T>(v.as_int()); return true;
      case Value::Kind::Float: out = static_cast<T>(v.as_float()); return true;
      default: return h.fail(v, invalid_type(unexpected_of(v), name()));
    }
  }
  static void write(std::string& out, T v) {
    if constexpr (sizeof(T) == 4) {
      json::append_f32(out, v);
    } else {
      json::append_f64(out, v);
    }
  }
  static void debug(std::string& out, T v) {
    if constexpr (sizeof(T) == 4) {
      append_debug_f32(out, v);
    } else {
      append_debug_f64(out, v);
    }
  }
};

template <>
struct Codec<Uuid> {
  static bool read(JsonReader& r, Uuid& out) {
    if (r.peek() == '"') {
      std::string_view s;
      if (!r.parse_str(s)) return false;
      auto u = Uuid::parse(s);
      // Uuid::parse's own message is appended after a fixed prefix.
      if (!u) return r.fail_here("UUID parsing failed: " + u.error().message());
      out = *u;
      return true;
    }
    return r.fail_invalid_type("a UUID string");
  }
  static bool read(const Value& v, Held& h, Uuid& out) {
    if (v.kind() != Value::Kind::String) return h.fail(v, invalid_type(unexpected_of(v), "a UUID string"));
    auto u = Uuid::parse(v.as_string());
    if (!u) return h.fail(v, "UUID parsing failed: " + u.error().message());
    out = *u;
    return true;
  }
  static void write(std::string& out, const Uuid& v) { json::append_uuid(out, v); }
  static void debug(std::string& out, const Uuid& v) { v.append_to(out); }
};

// Write-only: with no read members, a record holding a Timestamp compiles as long as nothing reads
// it, which the delayed reader tables allow.
template <>
struct Codec<Timestamp> {
  static void write(std::string& out, const Timestamp& v) { json::append_timestamp(out, v); }
  static void debug(std::string& out, const Timestamp& v) { v.append_rfc3339(out); }
};

template <>
struct Codec<Value> {
  static bool read(JsonReader& r, Value& out) { return r.parse_value(out); }
  static bool read(const Value& v, Held&, Value& out) {
    // A held value is stored in its deduplicated() form, as adj_value does.
    out = v.deduplicated();
    return true;
  }
  static void write(std::string& out, const Value& v) { json::append_value(out, v); }
  static void debug(std::string& out, const Value& v) { v.append_debug(out); }
};

template <class T>
struct Codec<std::optional<T>> {
  // Only a leading n is taken as null; any other value is read into a freshly emplaced T.
  static bool read(JsonReader& r, std::optional<T>& out) {
    if (r.peek() == 'n') {
      r.eat();
      out.reset();
      return r.parse_ident("ull");
    }
    return Codec<T>::read(r, out.emplace());
  }
  static bool read(const Value& v, Held& h, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    // An absent key never reaches this codec; only an explicit null resets the optional.
    return Codec<T>::read(v, h, out.emplace());
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(out, *v);
    } else {
      out += "null";
    }
  }
  static void debug(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec<T>::debug(out, *v);
    out += ")";
  }
};

template <class T>
struct Codec<std::vector<T>> {
  // The vector is cleared first, so elements from an earlier value never mix with the new ones.
  static bool read(JsonReader& r, std::vector<T>& out) {
    if (r.peek() == '[') {
      if (!r.enter()) return false;
      r.eat();
      out.clear();
      bool first = true;
      for (;;) {
        bool has = false;
        if (!r.next_element(first, has)) return false;
        if (!has) break;
        if (!Codec<T>::read(r, out.emplace_back())) return false;
      }
      r.leave();
      return r.end_seq();
    }
    return r.fail_invalid_type("a sequence");
  }
  static bool read(const Value& v, Held& h, std::vector<T>& out) {
    if (!v.is_array()) return h.fail(v, invalid_type(unexpected_of(v), "a sequence"));
    const auto& a = v.as_array();
    out.clear();
    out.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      // A failing element gets its index in front of the error path, such as 3 for the fourth
      // element; the text reader adds no such segment.
      if (!Codec<T>::read(a[i], h, out.emplace_back())) {
        detail::prepend_path(h.err, std::to_string(i));
        return false;
      }
    }
    return true;
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      Codec<T>::write(out, e);
    }
    out.push_back(']');
  }
  static void debug(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      Codec<T>::debug(out, e);
    }
    out.push_back(']');
  }
};

// These traits classify each declaration type, so exactly one Codec specialization below matches a
// described type.
template <class D>
struct IsRecordDecl : std::false_type {};
template <class T, class... F>
struct IsRecordDecl<RecordDecl<T, F...>> : std::true_type {};
template <class D>
struct IsUnitEnumDecl : std::false_type {};
template <class E, std::size_t N>
struct IsUnitEnumDecl<UnitEnumDecl<E, N>> : std::true_type {};
template <class D>
struct IsAdjDecl : std::false_type {};
template <class E, std::size_t N>
struct IsAdjDecl<AdjEnumDecl<E, N>> : std::true_type {};
template <class D>
struct IsIntDecl : std::false_type {};
template <class E, std::size_t N>
struct IsIntDecl<IntEnumDecl<E, N>> : std::true_type {};

template <class T>
using DeclType = std::remove_cvref_t<decltype(decl_of<T>)>;

// A described record's codec is RecordOps itself, so its readers, writer and debug text are
// reached through Codec<T>.
template <Described T>
  requires IsRecordDecl<DeclType<T>>::value
struct Codec<T> : detail::RecordOps<T> {};

template <Described T>
  requires IsUnitEnumDecl<DeclType<T>>::value
struct Codec<T> {
  static bool read(JsonReader& r, T& out) { return detail::read_unit_enum_text(r, decl_of<T>, out); }
  static bool read(const Value& v, Held& h, T& out) { return detail::read_unit_enum_held(v, h, decl_of<T>, out); }
  // A value missing from the declaration is written as an empty string.
  static void write(std::string& out, T v) {
    const auto* e = detail::find_entry(decl_of<T>, v);
    json::append_string(out, e ? e->wire : std::string_view());
  }
  static void debug(std::string& out, T v) {
    const auto* e = detail::find_entry(decl_of<T>, v);
    out += e ? e->debug : std::string_view("?");
  }
  // The wire string for v, or an empty view for a value the declaration lacks.
  static std::string_view wire_name(T v) {
    const auto* e = detail::find_entry(decl_of<T>, v);
    return e ? e->wire : std::string_view();
  }
};

namespace detail {

// One alternative of a tagged enum in the diagnostic text: its fields in
// braces, its payload in parentheses, or its name alone.
template <class V>
void debug_alternative(std::string& out, std::string_view name, const V& alt) {
  // A described alternative prints its own record text, in which a struct_variant name such as
  // "ServerMessage::Ack" shows as Ack.
  if constexpr (Described<V>) {
    Codec<V>::debug(out, alt);
  } else if constexpr (requires { alt.payload; }) {
    out += name;
    out += "(";
    Codec<std::remove_cvref_t<decltype(alt.payload)>>::debug(out, alt.payload);
    out += ")";
  } else {
    out += name;
  }
}

// A tagged object starts with its tag: {"tag":"wire"...
inline void open_tagged(std::string& out, std::string_view tag_key, std::string_view wire) {
  out.push_back('{');
  json::append_string(out, tag_key);
  out.push_back(':');
  json::append_string(out, wire);
}

}  // namespace detail

// Tagged enums keep their alternatives in the order of their declaration.
template <Described T>
  requires IsAdjDecl<DeclType<T>>::value
struct Codec<T> {
  static bool read(JsonReader& r, T& out) { return detail::read_adjacent_text(r, decl_of<T>, out); }
  static bool read(const Value& v, Held& h, T& out) { return detail::read_adjacent_held(v, h, decl_of<T>, out); }
  // {"type":tag,"payload":content}; a unit variant has the tag alone.
  static void write(std::string& out, const T& v) {
    const auto& d = decl_of<T>;
    // v.value.index() picks the declaration entry, which is why the entries must follow the order
    // of the variant's alternatives.
    detail::open_tagged(out, d.tag_key, d.variants[v.value.index()].wire);
    std::visit(
        [&](const auto& alt) {
          using V = std::remove_cvref_t<decltype(alt)>;
          // Records and payloads go under the content key, and an empty unit alternative adds
          // nothing, giving {"type":"ping"} for the Ping of the header's example.
          if constexpr (Described<V>) {
            out.push_back(',');
            json::append_string(out, d.content_key);
            out.push_back(':');
            Codec<V>::write(out, alt);
          } else if constexpr (requires { alt.payload; }) {
            out.push_back(',');
            json::append_string(out, d.content_key);
            out.push_back(':');
            Codec<std::remove_cvref_t<decltype(alt.payload)>>::write(out, alt.payload);
          }
        },
        v.value);
    out.push_back('}');
  }
  static void debug(std::string& out, const T& v) {
    const auto& name = decl_of<T>.variants[v.value.index()].name;
    std::visit([&](const auto& alt) { detail::debug_alternative(out, name, alt); }, v.value);
  }
  static std::string_view wire_name(const T& v) { return decl_of<T>.variants[v.value.index()].wire; }
};

template <Described T>
  requires IsIntDecl<DeclType<T>>::value
struct Codec<T> {
  static bool read(JsonReader& r, T& out) { return detail::read_internal_text(r, decl_of<T>, out); }
  static bool read(const Value& v, Held& h, T& out) { return detail::read_internal_held(v, h, decl_of<T>, out); }
  // {"tag":name, fields...}: the tag first.
  static void write(std::string& out, const T& v) {
    const auto& d = decl_of<T>;
    detail::open_tagged(out, d.tag_key, d.variants[v.value.index()].wire);
    std::visit(
        [&](const auto& alt) {
          using V = std::remove_cvref_t<decltype(alt)>;
          // Only described alternatives add fields, each after a comma; unit alternatives and
          // those with a payload member write the tag alone.
          if constexpr (Described<V>) detail::RecordOps<V>::write_fields_after_tag(out, alt);
        },
        v.value);
    out.push_back('}');
  }
  static void debug(std::string& out, const T& v) {
    // As for the adjacent form, the name comes from the declaration entry at the held
    // alternative's index.
    const auto& name = decl_of<T>.variants[v.value.index()].name;
    std::visit([&](const auto& alt) { detail::debug_alternative(out, name, alt); }, v.value);
  }
  static std::string_view wire_name(const T& v) { return decl_of<T>.variants[v.value.index()].wire; }
};

}  // namespace kestrum::protocol
