/*
 * Builds the host name and Windows version text that enrollment sends, reading the version values
 * from the registry.
 */
#include "session/host_identity.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "platform/host.h"

namespace kestrum {

namespace reg = platform::registry;

std::string host_name_text() {
  std::string name = platform::host_name();
  return name.empty() ? "unknown" : name;
}

std::string os_version_text(const reg::Registry& registry) {
  std::string build;
  std::uint32_t major = 0;
  reg::Key key;
  if (!registry.open_key(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", reg::kKeyRead,
                         key)) {
    reg::RawValue value;
    if (!key.query_value("CurrentBuildNumber", value))
      if (auto text = reg::value_text(value)) build = std::move(*text);
    std::uint32_t number = 0;
    // The whole text must parse as an unsigned number. "19045" gives 19045, while "" or "19045a"
    // leaves parsed false and falls back to the DWORD.
    const auto [end, ec] = std::from_chars(build.data(), build.data() + build.size(), number);
    const bool parsed = !build.empty() && ec == std::errc() && end == build.data() + build.size();
    if (parsed && number >= 22000) {
      major = 11;
    } else if (!key.query_value("CurrentMajorVersionNumber", value) && value.type == reg::kRegDword &&
               value.data.size() >= 4) {
      // The DWORD bytes are read little-endian, from the fourth byte down: bytes 0A 00 00 00 give
      // major 10. When the key cannot be opened the result is "0 ()".
      for (int i = 3; i >= 0; --i)
        major = (major << 8) | static_cast<unsigned char>(value.data[static_cast<std::size_t>(i)]);
    }
  }
  return fmt::format("{} ({})", major, build);
}

std::string os_version_text() { return os_version_text(reg::Registry()); }

}  // namespace kestrum
