/*
 * Decides from a certificate store's properties whether a trusted root may vouch for TLS servers;
 * from_filetime turns the store's FILETIME values into times for that check.
 */
#include "platform/root_properties.h"

#include <algorithm>

namespace kestrum::platform {

namespace {

bool lists_server_auth(const std::vector<std::string>& usages) {
  return std::find(usages.begin(), usages.end(), kServerAuthUsage) != usages.end();
}

}  // namespace

std::chrono::sys_seconds from_filetime(std::uint64_t ticks) {
  constexpr std::int64_t kSeconds1601To1970 = 11'644'473'600;
  // Integer division floors the ticks to whole seconds before the 1601-to-1970 offset is taken
  // off.
  const auto seconds = static_cast<std::int64_t>(ticks / 10'000'000) - kSeconds1601To1970;
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

bool vouches_for_servers(const RootProperties& root, std::chrono::system_clock::time_point now) {
  // An unset purpose list allows every purpose. Once disallowed_after is reached, the root still
  // serves only if a non-empty disallowed list leaves server auth out.
  if (root.purposes && !lists_server_auth(*root.purposes)) return false;
  // In whole seconds, which hold any date a store can name.
  if (root.disallowed_after && std::chrono::floor<std::chrono::seconds>(now) >= *root.disallowed_after)
    return root.disallowed_purposes && !root.disallowed_purposes->empty() &&
           !lists_server_auth(*root.disallowed_purposes);
  return true;
}

}  // namespace kestrum::platform
