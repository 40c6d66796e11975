/*
 * Lists mounted filesystems from /proc/self/mounts, with total and available sizes from statvfs.
 */
#include "platform/volumes.h"

#include <sys/statvfs.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kestrum::platform {

std::vector<Volume> list_volumes() {
  std::vector<Volume> out;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, mount_point;
    if (!(fields >> device >> mount_point)) continue;
    struct statvfs st {};
    // Mounts that statvfs cannot query, or that report zero blocks, are left out; sizes are block
    // counts times the fragment size, so 1000 blocks of 4096 bytes give 4096000.
    if (statvfs(mount_point.c_str(), &st) != 0 || st.f_blocks == 0) continue;
    out.push_back({mount_point, static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                   static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize});
  }
  return out;
}

}  // namespace kestrum::platform
