/*
 * Reads a whole file through FileReader in 64 KiB pieces until a read returns zero bytes.
 */
#include "platform/file_io.h"

namespace kestrum::platform {

std::error_code read_file(const std::filesystem::path& path, std::string& out) {
  FileReader file;
  if (std::error_code ec = file.open(path)) return ec;
  // Cleared only after a successful open, so a failed open leaves out untouched.
  out.clear();
  char buffer[64 * 1024];
  while (true) {
    std::size_t n = 0;
    if (std::error_code ec = file.read(buffer, sizeof buffer, n)) return ec;
    if (n == 0) return {};
    out.append(buffer, n);
  }
}

}  // namespace kestrum::platform
