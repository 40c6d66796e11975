#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrum::platform {

// The variable's value as UTF-8; nothing when it is unset or its value is not
// valid Unicode text. A set, empty variable gives an empty string.
std::optional<std::string> get_env(std::string_view name);

}  // namespace kestrum::platform
