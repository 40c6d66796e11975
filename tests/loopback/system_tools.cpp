// The system tools of the test builds: a program of the tool's file name in
// the folder KESTRUM_TEST_SYSTEM_TOOLS names stands in for the system's own
// (a recording schtasks, an sc.exe that knows no service); every other tool
// is the system's. Linked in place of src/platform/system_tools.cpp, so the
// stand-ins never have to sit in the agent's folder; the release executable
// never reads the variable.
#include "platform/system_tools.h"

#include <optional>
#include <system_error>

#include "platform/env.h"
#include "platform/internal/process_os.h"
#include "platform/paths.h"

namespace kestrum::platform {

namespace {

std::optional<std::filesystem::path> stand_in(const std::filesystem::path& file) {
  if (const auto folder = get_env("KESTRUM_TEST_SYSTEM_TOOLS"); folder && !folder->empty()) {
    std::filesystem::path path = std::filesystem::u8path(*folder) / file;
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path system_tool_path(std::string_view name) {
  const std::filesystem::path file = process_os::program_file_names(std::filesystem::u8path(name)).front();
  if (auto path = stand_in(file)) return *path;
  return system_programs_dir() / file;
}

std::filesystem::path powershell_path() {
  if (auto path = stand_in("powershell.exe")) return *path;
  return system_programs_dir() / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

}  // namespace kestrum::platform
