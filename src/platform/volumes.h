// The machine's mounted volumes, each under every path it is mounted at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kestrum::platform {

struct Volume {
  std::filesystem::path mount_point;  // Windows: "C:\" or a folder; elsewhere the mount path
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // available to the caller
};

// Volumes whose size cannot be read are left out.
std::vector<Volume> list_volumes();

}  // namespace kestrum::platform
