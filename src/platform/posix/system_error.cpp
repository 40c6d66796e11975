/*
 * Reads errno as a system error code, and formats system or generic codes as strerror text
 * followed by the number.
 */
#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestrum::platform {

std::error_code last_system_error() { return {errno, std::system_category()}; }

std::string system_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return fmt::format("{} (os error {})", std::strerror(ec.value()), ec.value());
  return ec.message();
}

}  // namespace kestrum::platform
