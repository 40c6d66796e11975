#pragma once

#include <string>
#include <system_error>

namespace kestrum::platform {

// The code of the last failed system call of this thread.
std::error_code last_system_error();

// The operating system's own text for an error, followed by " (os error N)"
// for system codes, as the agent prints every system cause.
std::string system_error_text(const std::error_code& ec);

}  // namespace kestrum::platform
