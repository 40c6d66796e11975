#include "platform/utf8.h"

#include <cstdint>

namespace kestrum::platform {

namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when invalid.
std::size_t valid_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = valid_sequence(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t n = valid_sequence(bytes);
    if (n != 0) {
      out.append(bytes.substr(0, n));
    } else {
      out.append("\xEF\xBF\xBD");
      // A maximal invalid prefix is replaced once: skip its continuation bytes.
      n = 1;
      while (n < bytes.size() && n < 4 &&
             (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80)
        ++n;
    }
    bytes.remove_prefix(n);
  }
  return out;
}

}  // namespace kestrum::platform

namespace kestrum::platform {

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return to_utf8_lossy({reinterpret_cast<const char*>(text.data()), text.size()});
}

}  // namespace kestrum::platform
