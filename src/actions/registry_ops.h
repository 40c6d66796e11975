// Read-only registry queries on the server's behalf: list a key's subkeys,
// list its values, read one value. Nothing here writes to the registry.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/registry.h"
#include "protocol/results.h"
#include "protocol/uuid.h"

namespace kestrum::registry_ops {

struct RegistryPath {
  platform::registry::Hive hive;
  std::string subkey;  // "" for the hive's root
};

// The hive part (before the first backslash) by its long or short name in
// any letter case; else the error "Unknown hive: <hive part as given>".
Result<RegistryPath> parse_registry_path(std::string_view path);

// The prefix of the listed subkeys' paths: a leading long hive name followed
// by a backslash becomes the short name; every other path stays as given.
std::string display_path(std::string_view path);

// (type name, display text) of a raw value.
std::pair<std::string, protocol::DataText> format_registry_value(platform::registry::RawValue value);

// A walk by index ends at the registry's "no more items"; an entry that
// fails is handed to `on_failure` and passed over. So that a key deleted
// meanwhile cannot keep it going for ever, the walk also ends at the
// key-deleted error and after this many failing indices in a row.
inline constexpr std::uint32_t kMaxFailuresInARow = 1000;
void walk_entries(const std::function<std::error_code(std::uint32_t index)>& entry_at,
                  const std::function<void(const std::error_code&)>& on_failure);

// The whole operation against `registry`; blocks. Never fails as a call: a
// failure is success false with its text in `error`.
protocol::RegistryResultPayload registry_operation(const platform::registry::Registry& registry,
                                                   protocol::Uuid operation_id, std::string_view operation_type,
                                                   std::string_view path,
                                                   const std::optional<std::string>& value_name);

// The same on the machine's registry, off the I/O threads.
boost::asio::awaitable<protocol::RegistryResultPayload> run_registry_operation(
    protocol::Uuid operation_id, std::string operation_type, std::string path,
    std::optional<std::string> value_name);

}  // namespace kestrum::registry_ops
