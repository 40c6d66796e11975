/*
 * Always reports no embedded site code, whatever the executable holds.
 */
#include "site_code.h"

namespace kestrum {

std::optional<std::string> read_embedded_site_code() { return std::nullopt; }

}  // namespace kestrum
