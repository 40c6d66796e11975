/*
 * Returns a fixed folder as the default shared program data location.
 */
#include "platform/program_data.h"

namespace kestrum::platform {

std::filesystem::path default_program_data_dir() { return L"C:\\ProgramData"; }

}  // namespace kestrum::platform
