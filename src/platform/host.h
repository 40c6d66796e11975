#pragma once

#include <string>

namespace kestrum::platform {

// The computer's physical DNS host name (empty when it cannot be read).
std::string host_name();

}  // namespace kestrum::platform
