/*
 * Splits an instant into UTC calendar fields and prints them. to_civil and civil_from_unix each
 * split off whole days, move a negative remainder into the day before, and pass the day count to
 * civil_from_days. The two formatters print the fields that to_civil returns.
 */
#include "platform/timefmt.h"

#include <fmt/format.h>

namespace kestrum {

namespace {

// Howard Hinnant's days-to-civil algorithm (proleptic Gregorian calendar).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // The year is counted from March, so January and February belong to the next one. Day 0 gives
  // era 4, yoe 369, doy 306 and mp 10, hence month 1 and day 1, and this increment turns 1969 into
  // 1970.
  if (m <= 2) ++y;
}

}  // namespace

CivilTime to_civil(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  constexpr std::int64_t kPerDay = 86'400'000'000'000;
  std::int64_t days = ns / kPerDay;
  std::int64_t rem = ns % kPerDay;
  // Division truncates toward zero, so an instant before 1970 leaves a negative remainder.
  // Borrowing a day keeps the hours nonnegative: ns -1 becomes day -1 at 23:59:59.999999999.
  if (rem < 0) {
    rem += kPerDay;
    --days;
  }
  CivilTime c{};
  civil_from_days(days, c.year, c.month, c.day);
  const std::int64_t secs = rem / 1'000'000'000;
  c.nanos = static_cast<std::uint32_t>(rem % 1'000'000'000);
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs / 60 % 60);
  c.second = static_cast<unsigned>(secs % 60);
  return c;
}

CivilTime civil_from_unix(std::int64_t seconds, std::uint32_t nanos) {
  constexpr std::int64_t kPerDay = 86'400;
  std::int64_t days = seconds / kPerDay;
  std::int64_t rem = seconds % kPerDay;
  if (rem < 0) {
    rem += kPerDay;
    --days;
  }
  CivilTime c{};
  civil_from_days(days, c.year, c.month, c.day);
  c.nanos = nanos;
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

std::string utc_date(std::chrono::system_clock::time_point t) {
  const CivilTime c = to_civil(t);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string utc_timestamp_micros(std::chrono::system_clock::time_point t) {
  const CivilTime c = to_civil(t);
  // The fraction is truncated, not rounded: 123456789 ns prints as .123456.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.nanos / 1000);
}

}  // namespace kestrum
