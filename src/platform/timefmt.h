// UTC calendar arithmetic and RFC 3339 text, shared by the log lines and the
// wire protocol's timestamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kestrum {

struct CivilTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  std::uint32_t nanos;
};

CivilTime to_civil(std::chrono::system_clock::time_point t);

// "YYYY-MM-DD" of the UTC date.
std::string utc_date(std::chrono::system_clock::time_point t);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ": always six fraction digits.
std::string utc_timestamp_micros(std::chrono::system_clock::time_point t);

// The calendar date and time of a count of seconds since 1970-01-01 UTC, for
// any year (beyond the range of a system_clock time point).
CivilTime civil_from_unix(std::int64_t seconds, std::uint32_t nanos);

// The machine's local calendar date and time of the instant (its time zone
// and daylight saving rules); to the second, no fraction.
CivilTime local_civil(std::chrono::system_clock::time_point t);

}  // namespace kestrum
