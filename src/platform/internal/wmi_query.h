// The two halves of a WMI query: the OS side that talks to WMI, and the
// reading of a WQL statement that both sides share.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wmi.h"

namespace kestrum::platform::wmi::internal {

// Runs on a blocking-pool thread; gives up waiting for rows at `deadline`.
Result<std::vector<Row>> query_blocking(std::string_view name_space, std::string_view wql,
                                        std::chrono::steady_clock::time_point deadline);

// The property names of "SELECT a, b FROM ...", in order; nothing for
// "SELECT *" and for statements without a property list (ASSOCIATORS OF...).
std::optional<std::vector<std::string>> selected_properties(std::string_view wql);

// Whole decimal text only ("12", "-3"); nothing for "", "1x", " 1" or a
// value that does not fit.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);

}  // namespace kestrum::platform::wmi::internal
