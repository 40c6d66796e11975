#include "protocol/timestamp.h"

#include <fmt/format.h>

#include "platform/timefmt.h"

namespace kestrum::protocol {

Timestamp::Timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  seconds = secs;
  nanos = static_cast<std::uint32_t>(rem);
}

void Timestamp::append_rfc3339(std::string& out) const {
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

std::string Timestamp::to_rfc3339() const {
  std::string s;
  append_rfc3339(s);
  return s;
}

}  // namespace kestrum::protocol
