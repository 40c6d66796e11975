// WMI queries: WQL against a namespace through COM (IWbemLocator,
// ConnectServer, ExecQuery with forward-only enumerators), run on the
// blocking pool with COM set up on its threads. Elsewhere a stand-in that
// answers "not available", unless a test has supplied rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"

namespace kestrum::platform::wmi {

struct Value;
using Array = std::vector<Value>;

// A WMI date-time as WMI writes it ("yyyymmddHHMMSS.mmmmmmsUUU").
struct DateTime {
  std::string cim_text;
  bool operator==(const DateTime&) const = default;
};

// One property's value. 64-bit integers, which WMI hands over as text, arrive
// as integers.
struct Value {
  std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool, DateTime, Array> v;

  bool is_null() const { return v.index() == 0; }
  // Text as is; numbers and booleans not converted.
  const std::string* text() const { return std::get_if<std::string>(&v); }
  // Any integer, or text holding one, that fits.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Integers and reals.
  std::optional<double> as_double() const;
  std::optional<bool> as_bool() const;
  bool operator==(const Value&) const = default;
};

// One object's properties, in the order the query named them (or WMI's order
// for "SELECT *").
struct Row {
  std::vector<std::pair<std::string, Value>> values;
  // Null when the property is absent; names compare without regard to ASCII case.
  const Value& get(std::string_view name) const;
};

// The rows of `wql` in the namespace (e.g. "root\\cimv2"), at most after
// `timeout`. An unknown class gives no rows; an unknown namespace or a failed
// call an error with the HRESULT's text, naming the namespace.
boost::asio::awaitable<Result<std::vector<Row>>> query(std::string name_space, std::string wql,
                                                       std::chrono::milliseconds timeout);

// Tests: the answers of the stand-in (and, on Windows, in place of WMI) until
// reset with an empty function.
using QueryHandler = std::function<Result<std::vector<Row>>(std::string_view name_space, std::string_view wql)>;
void set_query_handler_for_tests(QueryHandler handler);

}  // namespace kestrum::platform::wmi
