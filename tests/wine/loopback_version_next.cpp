// The version of kestrum-agent-loopback-next.exe, the build that the
// self-update's Wine tests offer as the new version. Linked in place of
// src/core/version.cpp.
#include "core/version.h"

namespace kestrum {

std::string_view agent_version() { return "0.6.28"; }

}  // namespace kestrum
