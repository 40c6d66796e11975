// The system tools of the test builds: a program of the tool's file name in
// the folder KESTRUM_TEST_SYSTEM_TOOLS names stands in for the system's own
// (a recording schtasks, an sc.exe that knows no service); every other tool
// is the system's. Linked in place of src/platform/system_tools.cpp, so the
// stand-ins never have to sit in the agent's folder; the release executable
// never reads the variable.
#include "platform/system_tools.h"

#include <system_error>

#include "platform/env.h"
#include "platform/internal/process_os.h"
#include "platform/paths.h"

namespace kestrum::platform {

std::filesystem::path system_tool_path(std::string_view name) {
  const std::filesystem::path file = process_os::program_file_names(std::filesystem::u8path(name)).front();
  if (const auto folder = get_env("KESTRUM_TEST_SYSTEM_TOOLS"); folder && !folder->empty()) {
    std::filesystem::path stand_in = std::filesystem::u8path(*folder) / file;
    std::error_code ec;
    if (std::filesystem::is_regular_file(stand_in, ec)) return stand_in;
  }
  return system_programs_dir() / file;
}

}  // namespace kestrum::platform
