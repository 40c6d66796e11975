/*
 * Runs WQL queries and converts the property values they return. query hands the statement to a
 * test handler when one is installed; otherwise it runs the blocking query on a worker with a
 * deadline and puts the namespace in front of any failure. The handler sits in a mutex-guarded
 * shared pointer, so a running call keeps its own copy while a test replaces it. Value converts
 * between its integer alternatives and integer text, and Row looks properties up by name
 * regardless of ASCII case. selected_properties reads the property list between SELECT and FROM,
 * using a keyword search that skips quoted text.
 */
#include "platform/wmi.h"

#include <charconv>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/blocking.h"
#include "platform/internal/wmi_query.h"

namespace kestrum::platform::wmi {

namespace {

// Guards test_handler only, and is held just long enough to copy or swap the pointer.
std::mutex handler_mutex;
std::shared_ptr<const QueryHandler> test_handler;

// Returns a copy of the pointer, so the handler outlives the lock and stays alive for the whole
// call even if a test resets it meanwhile.
std::shared_ptr<const QueryHandler> current_handler() {
  std::lock_guard lock(handler_mutex);
  return test_handler;
}

// Only A to Z are folded; every other byte, including the bytes of UTF-8 text, must match exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Only these four count as space; any other control character is treated as part of a word.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the same buffer, so it is valid only as long as the caller's text is; input
// that is all space gives an empty view.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Where the keyword stands as a word of its own, outside quotes.
std::size_t find_keyword(std::string_view text, std::string_view keyword) {
  // Holds the opening quote character while inside quotes, else 0; a quote of the other kind
  // inside quotes is ordinary text.
  char quote = 0;
  for (std::size_t i = 0; i + keyword.size() <= text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    // Only whitespace or the ends of the text mark a word edge, so in "SELECT Name,FROM X" the
    // FROM after the comma is not found.
    const bool starts_word = i == 0 || is_space(text[i - 1]);
    const std::size_t end = i + keyword.size();
    const bool ends_word = end == text.size() || is_space(text[end]);
    // The first match wins: for "SELECT a FROM b" and "from" this returns 9.
    if (starts_word && ends_word && equal_ignoring_case(text.substr(i, keyword.size()), keyword)) return i;
  }
  return std::string_view::npos;
}

}  // namespace

namespace internal {

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Empty text gives nullopt, and so do a leading '+' or space (which from_chars rejects),
  // overflow past 64 bits and trailing characters such as "12abc"; the unsigned parse also rejects
  // "-1".
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Follows the same rules as parse_u64, except that a leading minus is accepted.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::vector<std::string>> selected_properties(std::string_view wql) {
  const std::string_view statement = trimmed(wql);
  // The statement must open with SELECT in any case; a statement that opens with anything else
  // gives nullopt.
  if (find_keyword(statement, "select") != 0) return std::nullopt;
  const std::size_t from = find_keyword(statement, "from");
  if (from == std::string_view::npos) return std::nullopt;
  // 6 is the length of "select": for "SELECT Name, Caption FROM Win32_Process" the list is "Name,
  // Caption" and the result is {"Name", "Caption"}.
  std::string_view list = trimmed(statement.substr(6, from - 6));
  // "*" and an empty list give the same nullopt as a statement that is not a SELECT.
  if (list.empty() || list == "*") return std::nullopt;
  std::vector<std::string> names;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = trimmed(list.substr(0, comma));
    // Empty items are skipped, so "a,,b" gives {"a", "b"}, and a list of only commas gives an
    // empty vector rather than nullopt.
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

}  // namespace internal

std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    // A negative signed value gives nullopt rather than wrapping around.
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
  }
  // The text must hold the number and nothing else: "42" gives 42 and " 42" gives nullopt; null,
  // real, bool, date-time and array values also give nullopt.
  if (const auto* s = std::get_if<std::string>(&v)) return internal::parse_u64(*s);
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    // Unsigned values above the int64 maximum, such as 2^63, give nullopt.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (const auto* s = std::get_if<std::string>(&v)) return internal::parse_i64(*s);
  return std::nullopt;
}

std::optional<double> Value::as_double() const {
  // Unlike the integer getters, this one does not parse text; unsigned values above 2^53 may be
  // rounded.
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
  return std::nullopt;
}

std::optional<bool> Value::as_bool() const {
  // Only a real bool converts; text such as "true" and integers give nullopt.
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  return std::nullopt;
}

const Value& Row::get(std::string_view name) const {
  // A function-local monostate, so an absent name returns a reference that stays valid and reports
  // is_null.
  static const Value null_value;
  // Scans the list in order, so when two names differ only in case, the first one wins.
  for (const auto& [key, value] : values)
    if (equal_ignoring_case(key, name)) return value;
  return null_value;
}

void set_query_handler_for_tests(QueryHandler handler) {
  std::lock_guard lock(handler_mutex);
  // An empty function stores nullptr, which sends later queries back to the real path.
  test_handler = handler ? std::make_shared<const QueryHandler>(std::move(handler)) : nullptr;
}

boost::asio::awaitable<Result<std::vector<Row>>> query(std::string name_space, std::string wql,
                                                       std::chrono::milliseconds timeout) {
  // The handler runs inline: the timeout is not applied, and its errors come back without the
  // namespace prefix.
  if (const auto handler = current_handler()) co_return (*handler)(name_space, wql);
  // The deadline is fixed before the work is queued, so time spent waiting for a pool thread
  // counts against it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A named work object: GCC 12 destroys a lambda made inside the co_await
  // expression twice.
  auto work = [name_space, wql, deadline] { return internal::query_blocking(name_space, wql, deadline); };
  // The lambda holds its own copies of both strings and of the deadline; the same timeout is also
  // passed to run_blocking_for.
  Result<std::vector<Row>> rows = co_await run_blocking_for(timeout, std::move(work));
  // Only failures are rewritten, and the underlying message is kept after the namespace.
  if (!rows) co_return Error(fmt::format("WMI query in namespace {} failed: {}", name_space, rows.error().message()));
  co_return rows;
}

}  // namespace kestrum::platform::wmi
