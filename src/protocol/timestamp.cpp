/*
 * Converts between Timestamp (whole seconds since the epoch plus nanoseconds, where a nanosecond
 * count of a billion or more marks a leap second) and RFC 3339 text. The constructor splits a
 * clock time into those two fields, append_rfc3339 writes the UTC form from the civil time of the
 * seconds, and parse_rfc3339 reads a strict date-time with any offset and folds it to UTC, turning
 * second 60 into second 59 plus the leap mark.
 */
#include "protocol/timestamp.h"

#include <fmt/format.h>

#include "platform/timefmt.h"

namespace kestrum::protocol {

Timestamp::Timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Floor division keeps nanos in 0..999999999 before 1970: -1.5 s gives ns -1500000000, secs -1
  // and rem -500000000, then rem 500000000 and secs -2.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  seconds = secs;
  nanos = static_cast<std::uint32_t>(rem);
}

void Timestamp::append_rfc3339(std::string& out) const {
  // A leap second is converted as second 59, printed as 60, and its fraction is what lies above
  // the billion.
  const bool leap = nanos >= 1'000'000'000;
  const std::uint32_t frac = leap ? nanos - 1'000'000'000 : nanos;
  const CivilTime c = civil_from_unix(seconds, 0);
  auto it = std::back_inserter(out);
  if (c.year >= 0 && c.year <= 9999) {
    fmt::format_to(it, "{:04}", c.year);
  } else {
    fmt::format_to(it, "{:+05}", c.year);
  }
  fmt::format_to(it, "-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, c.hour, c.minute,
                 leap ? c.second + 1 : c.second);
  // The shortest of 3, 6 or 9 digits that loses nothing: 250000000 ns prints .250, 250000 prints
  // .000250, 250001 prints .000250001.
  if (frac == 0) {
  } else if (frac % 1'000'000 == 0) {
    fmt::format_to(it, ".{:03}", frac / 1'000'000);
  } else if (frac % 1'000 == 0) {
    fmt::format_to(it, ".{:06}", frac / 1'000);
  } else {
    fmt::format_to(it, ".{:09}", frac);
  }
  out.push_back('Z');
}

namespace {

// Exactly `n` decimal digits at `pos`.
std::optional<int> digits(std::string_view t, std::size_t pos, std::size_t n) {
  // Failing on a short text is what lets the caller index the separators afterwards.
  if (pos + n > t.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<Timestamp> parse_rfc3339(std::string_view t) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS
  const auto y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2);
  const auto h = digits(t, 11, 2), mi = digits(t, 14, 2), s = digits(t, 17, 2);
  // The short-circuit puts every digit check before the separator checks; a successful read of the
  // seconds proves at least 19 characters, so t[4] through t[16] are in range.
  if (!y || !mo || !d || !h || !mi || !s || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':')
    return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Second 60 is accepted as a leap second; date.ok() rejects days such as February 30.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  std::size_t pos = 19;
  std::uint32_t frac = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // A tenth fraction digit rejects the whole text rather than being rounded.
      if (n == 9) return std::nullopt;
      frac = frac * 10 + static_cast<std::uint32_t>(t[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" reads as 5 and becomes 500000000 after eight multiplications.
    for (; n < 9; ++n) frac *= 10;
  }
  if (pos >= t.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    const auto oh = digits(t, pos + 1, 2), om = digits(t, pos + 4, 2);
    // Reading the minutes at pos + 4 proves t[pos + 3] exists. "+02:30" gives offset 9000, so
    // 12:00+02:30 becomes 09:30Z.
    if (!oh || !om || t[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (t[pos] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  const bool leap = *s == 60;
  // Days since the epoch times 86400 plus the clock time, less the offset; a leap second counts as
  // 59.
  const std::int64_t secs = sys_days{date}.time_since_epoch().count() * 86400 + *h * 3600 + *mi * 60 +
                            (leap ? 59 : *s) - offset;
  // A leap second is kept as second 59 with the mark the writer knows.
  return Timestamp(secs, leap ? frac + 1'000'000'000 : frac);
}

std::string Timestamp::to_rfc3339() const {
  std::string s;
  append_rfc3339(s);
  return s;
}

}  // namespace kestrum::protocol
