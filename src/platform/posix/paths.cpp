/*
 * Chooses POSIX directories for data, installation and system programs; non-empty KESTRUM_DATA_DIR
 * and KESTRUM_INSTALL_DIR values override the first two.
 */
#include "platform/paths.h"

#include "platform/env.h"

namespace kestrum::platform {

std::filesystem::path data_dir() {
  if (auto dir = get_env("KESTRUM_DATA_DIR"); dir && !dir->empty()) return *dir;
  return "/var/lib/kestrum";
}

}  // namespace kestrum::platform

namespace kestrum::platform {

std::filesystem::path system_programs_dir() { return "/usr/bin"; }

std::filesystem::path install_dir() {
  if (auto dir = get_env("KESTRUM_INSTALL_DIR"); dir && !dir->empty()) return *dir;
  return "/opt/kestrum";
}

}  // namespace kestrum::platform
