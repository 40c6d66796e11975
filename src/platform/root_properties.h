// What a system certificate store says of a trusted root beside the
// certificate itself, and whether that leaves the root fit to vouch for TLS
// servers. Read from the store by platform/win/tls_roots.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::platform {

// Usages are object identifiers in dotted text ("1.3.6.1.5.5.7.3.1").
struct RootProperties {
  // The purposes the store lets the root serve; an empty list is none at
  // all. Unset: every purpose.
  std::optional<std::vector<std::string>> purposes;
  // From this time on the root is disallowed...
  std::optional<std::chrono::sys_seconds> disallowed_after;
  // ...for these purposes only, when set and not empty.
  std::optional<std::vector<std::string>> disallowed_purposes;
};

inline constexpr char kServerAuthUsage[] = "1.3.6.1.5.5.7.3.1";

// A Windows FILETIME (100 ns from 1601) as a time, to the second below.
std::chrono::sys_seconds from_filetime(std::uint64_t ticks);

bool vouches_for_servers(const RootProperties& root, std::chrono::system_clock::time_point now);

}  // namespace kestrum::platform
