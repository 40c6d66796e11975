// A UUID as the protocol carries it: read from any of the four usual text
// forms, always written as 36 lower-case characters.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kestrum::protocol {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 32 hex digits; 8-4-4-4-12 with hyphens; that form in braces; that form
  // after "urn:uuid:". Hex digits in either case. The error's message is the
  // reason alone (the wire reader puts "UUID parsing failed: " before it).
  static Result<Uuid> parse(std::string_view text);

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  std::string to_string() const;
  void append_to(std::string& out) const;

  bool is_nil() const;
  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;
};

}  // namespace kestrum::protocol
