// The system's own programs that the agent runs for itself (sc, reg,
// schtasks, taskkill, ping, cmd, Windows PowerShell): always the copy in the
// system folder, named by its full path, so that no search can reach a
// program of that name in the agent's folder or on PATH first.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrum::platform {

// `name` in the system folder (Windows: ".exe" added when the name has no
// extension). A test build links its own definition (see
// tests/loopback/system_tools.cpp); the release executable has no switch.
std::filesystem::path system_tool_path(std::string_view name);

// Windows PowerShell (powershell.exe), which lives in a folder of its own
// under the system folder, never in it. Linked like system_tool_path.
std::filesystem::path powershell_path();

}  // namespace kestrum::platform
