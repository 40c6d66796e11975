#pragma once

#include <filesystem>

namespace kestrum::platform {

// Where the agent keeps its files (configuration, logs, identity, state).
// Windows: C:\ProgramData\Kestrum. Elsewhere a stand-in: $KESTRUM_DATA_DIR
// when set, else /var/lib/kestrum.
std::filesystem::path data_dir();

// Where the install puts the executable. Windows: C:\Program Files\Kestrum.
// Elsewhere a stand-in: $KESTRUM_INSTALL_DIR when set, else /opt/kestrum.
std::filesystem::path install_dir();

// The system's own programs (Windows: the System32 folder as the system
// reports it, never from the environment; elsewhere /usr/bin).
std::filesystem::path system_programs_dir();

}  // namespace kestrum::platform
