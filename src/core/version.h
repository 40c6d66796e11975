// The agent's version text (the project's version, set when it is built).
#pragma once

#include <string_view>

namespace kestrum {

// Defined in version.cpp alone, so that a test build of the executable can
// link in another version without recompiling the agent.
std::string_view agent_version();

}  // namespace kestrum
