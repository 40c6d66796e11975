#pragma once

#include <filesystem>

namespace kestrum::platform {

// Where the agent keeps its files (configuration, logs, identity, state).
// Windows: C:\ProgramData\Kestrum. Elsewhere a stand-in: $KESTRUM_DATA_DIR
// when set, else /var/lib/kestrum.
std::filesystem::path data_dir();

}  // namespace kestrum::platform
