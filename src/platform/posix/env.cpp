/*
 * Reads an environment variable, giving nothing when it is unset or its value is not valid UTF-8.
 */
#include "platform/env.h"

#include <cstdlib>
#include <string>

#include "platform/utf8.h"

namespace kestrum::platform {

std::optional<std::string> get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace kestrum::platform
