/*
 * Returns the version text fixed by the KESTRUM_VERSION build macro.
 */
#include "core/version.h"

namespace kestrum {

std::string_view agent_version() { return KESTRUM_VERSION; }

}  // namespace kestrum
