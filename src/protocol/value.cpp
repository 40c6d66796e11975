/*
 * Implements Value's lookup, repeated-key folding, debug form and type-error description. Objects
 * are vectors of members in document order, so find scans from the back while deduplicated
 * rebuilds each level with one member per key; the debug form and the description both switch on
 * kind, and the debug form recurses through arrays and objects.
 */
#include "protocol/value.h"

#include <unordered_map>

#include <fmt/format.h>

#include "protocol/json_writer.h"

namespace kestrum::protocol {

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  const auto& members = as_object();
  // The reverse scan is what makes the last of several members with one key win.
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

Value Value::deduplicated() const {
  switch (kind()) {
    case Kind::Array: {
      Array out;
      out.reserve(as_array().size());
      for (const auto& e : as_array()) out.push_back(e.deduplicated());
      Value v = Value::array(std::move(out));
      // Rebuilt containers carry over the source position so that a later error can still point at
      // the place.
      v.pos_ = pos_;
      return v;
    }
    case Kind::Object: {
      Object out;
      const auto& members = as_object();
      out.reserve(members.size());
      // Small objects are searched in place; large ones through an index so
      // that a hostile document with many keys stays linear.
      std::unordered_map<std::string_view, std::size_t> index;
      // Objects of up to 16 members use a nested scan; larger ones map each key to its slot in
      // out, the keys viewing strings in members, which outlive the map.
      const bool indexed = members.size() > 16;
      for (const auto& [k, v] : members) {
        std::size_t at = out.size();
        if (indexed) {
          // try_emplace keeps the first slot of a repeated key, and for a new key stores
          // out.size(), the same as at's default, so the append below follows: keys a, b, a give
          // a, b with a holding the third value.
          auto [it, inserted] = index.try_emplace(k, out.size());
          at = it->second;
        } else {
          for (std::size_t j = 0; j < out.size(); ++j)
            if (out[j].first == k) {
              at = j;
              break;
            }
        }
        if (at == out.size()) {
          out.emplace_back(k, v.deduplicated());
        } else {
          out[at].second = v.deduplicated();
        }
      }
      Value v = Value::object(std::move(out));
      v.pos_ = pos_;
      return v;
    }
    default:
      // Scalars are copied whole, position included.
      return *this;
  }
}

void Value::append_debug(std::string& out) const {
  switch (kind()) {
    case Kind::Null: out += "Null"; return;
    case Kind::Bool: out += as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case Kind::UInt: out += fmt::format("Number({})", as_uint()); return;
    case Kind::Int: out += fmt::format("Number({})", as_int()); return;
    // Integers print as stored; floats go through shortest_double.
    case Kind::Float: out += fmt::format("Number({})", shortest_double(as_float())); return;
    case Kind::String:
      out += "String(";
      append_debug_string(out, as_string());
      out += ")";
      return;
    case Kind::Array: {
      out += "Array [";
      bool first = true;
      for (const auto& e : as_array()) {
        if (!first) out += ", ";
        first = false;
        e.append_debug(out);
      }
      out += "]";
      return;
    }
    case Kind::Object: {
      out += "Object {";
      bool first = true;
      for (const auto& [k, v] : as_object()) {
        if (!first) out += ", ";
        first = false;
        // Keys are quoted like string values, and repeated keys all appear, since nothing is
        // folded here.
        append_debug_string(out, k);
        out += ": ";
        v.append_debug(out);
      }
      out += "}";
      return;
    }
  }
}

std::string Value::debug_text() const {
  std::string s;
  append_debug(s);
  return s;
}

Unexpected unexpected_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return Unexpected::null();
    case Value::Kind::Bool: return Unexpected::boolean(v.as_bool());
    case Value::Kind::UInt: return Unexpected::unsigned_int(v.as_uint());
    case Value::Kind::Int: return Unexpected::signed_int(v.as_int());
    case Value::Kind::Float: return Unexpected::floating(v.as_float());
    case Value::Kind::String: return Unexpected::str(v.as_string());
    case Value::Kind::Array: return Unexpected::seq();
    case Value::Kind::Object: return Unexpected::map();
  }
  // The switch covers all eight kinds; this return only gives every path a value.
  return Unexpected::null();
}

}  // namespace kestrum::protocol
