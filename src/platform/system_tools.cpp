// Alone in its translation unit, so that a test build can link another
// definition in its place.
#include "platform/system_tools.h"

#include "platform/internal/process_os.h"
#include "platform/paths.h"

namespace kestrum::platform {

std::filesystem::path system_tool_path(std::string_view name) {
  return system_programs_dir() / process_os::program_file_names(std::filesystem::u8path(name)).front();
}

std::filesystem::path powershell_path() {
  return system_programs_dir() / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

}  // namespace kestrum::platform
