#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrum::platform {

// The variable's value as UTF-8; nothing when it is unset or its value is not
// valid Unicode text. A set, empty variable gives an empty string.
std::optional<std::string> get_env(std::string_view name);

// The text with each %NAME% of a set variable replaced by its value, as
// Windows expands a REG_EXPAND_SZ value; a name that is not set stays as it
// is written.
std::string expand_env_strings(std::string_view text);

}  // namespace kestrum::platform
