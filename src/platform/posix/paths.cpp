#include "platform/paths.h"

#include "platform/env.h"

namespace kestrum::platform {

std::filesystem::path data_dir() {
  if (auto dir = get_env("KESTRUM_DATA_DIR"); dir && !dir->empty()) return *dir;
  return "/var/lib/kestrum";
}

}  // namespace kestrum::platform
