// A UTC date and time as the protocol writes it (RFC 3339, "Z").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::protocol {

struct Timestamp {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  // A value of 1'000'000'000 or more marks a leap second (second 60).
  std::uint32_t nanos = 0;

  Timestamp() = default;
  Timestamp(std::int64_t secs, std::uint32_t ns) : seconds(secs), nanos(ns) {}
  Timestamp(std::chrono::system_clock::time_point t);  // NOLINT: implicit on purpose
  static Timestamp now() { return Timestamp(std::chrono::system_clock::now()); }

  // YYYY-MM-DDTHH:MM:SS, the fraction in 3, 6 or 9 digits (none for a whole
  // second), "Z". Years outside 0..9999 carry their sign.
  std::string to_rfc3339() const;
  void append_rfc3339(std::string& out) const;

  bool operator==(const Timestamp&) const = default;
  auto operator<=>(const Timestamp&) const = default;
};

// A full RFC 3339 date-time ("T" or "t", an optional fraction of up to nine
// digits, then "Z", "z" or a numeric offset), as UTC; nothing when the text
// is anything else.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace kestrum::protocol
