#include "platform/paths.h"

namespace kestrum::platform {

std::filesystem::path data_dir() { return LR"(C:\ProgramData\Kestrum)"; }

}  // namespace kestrum::platform
