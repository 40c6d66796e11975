// The site code appended to the agent executable.
#pragma once

#include <optional>
#include <string>

namespace kestrum {

// The site code of the running executable's trailer; nothing when the file
// cannot be read or carries no valid trailer.
std::optional<std::string> read_embedded_site_code();

}  // namespace kestrum
