// The site code that an installer tool may append to a copy of the agent
// executable, so that the copy installs itself for the right site. The
// trailer is the last m + 12 bytes of the file: the site code (m bytes of
// UTF-8), m as a 32-bit little-endian number (1 to 256), and the eight bytes
// "KSTR_CFG".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrum {

inline constexpr std::string_view kSiteCodeMagic = "KSTR_CFG";
inline constexpr std::uint32_t kMaxSiteCodeBytes = 256;

// Random access to the file that may carry a trailer.
class TrailerSource {
 public:
  virtual ~TrailerSource() = default;
  virtual std::optional<std::uint64_t> length() = 0;
  // Exactly out.size() bytes from `offset`; false when they cannot be read.
  virtual bool read_exact_at(std::uint64_t offset, std::span<char> out) = 0;
};

// The site code of the trailer at the end of the source; nothing when there
// is no valid trailer. Reads at most 12 + m bytes, all from the end.
std::optional<std::string> read_site_code_trailer(TrailerSource& source);
std::optional<std::string> read_site_code_trailer(const std::filesystem::path& file);

// The site code of the running executable's trailer; nothing when the file
// cannot be read or carries no valid trailer. Never logs.
std::optional<std::string> read_embedded_site_code();

}  // namespace kestrum
