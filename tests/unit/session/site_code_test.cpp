// The site-code trailer at the end of the agent executable.
#include "session/site_code.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "session/identity_fixtures.h"

namespace kestrum {
namespace {

// The file as bytes in memory, counting what is read of it.
class MemorySource final : public TrailerSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::optional<std::uint64_t> length() override { return bytes_.size(); }
  // Rejects any read that would run past the end. It accumulates `bytes_read` and the lowest
  // offset touched, so tests can check that the reader reads only the tail of the file.
  bool read_exact_at(std::uint64_t offset, std::span<char> out) override {
    if (offset + out.size() > bytes_.size()) return false;
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    bytes_read += out.size();
    lowest_offset = std::min(lowest_offset, offset);
    return true;
  }
  std::uint64_t bytes_read = 0;
  std::uint64_t lowest_offset = UINT64_MAX;

 private:
  std::string bytes_;
};

// Writes the least significant byte first; for example, 7 becomes the bytes 07 00 00 00.
std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// An executable body, then the code, its stated length and the magic.
std::string with_trailer(std::string_view code, std::uint32_t stated, std::string_view body = "MZ-program") {
  // The layout is body | code | 4-byte length | 8-byte magic, so a trailer's fixed part is 12
  // bytes.
  return std::string(body) + std::string(code) + le32(stated) + "KSTR_CFG";
}

TEST(SiteCodeTrailer, Table) {
  const std::string code256(256, 's');
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> code;
  };
  // Stated lengths from 1 to 256 are accepted; 0 and 257 are not. A stated length longer than the
  // bytes available is rejected, and a shorter one takes that many bytes just before the length
  // field. The code must be valid UTF-8, and it is returned untrimmed.
  const Case cases[] = {
      {"valid", with_trailer("SITE-42", 7), "SITE-42"},
      {"no trailer", "MZ-just a program, long enough", std::nullopt},
      {"length 0", with_trailer("", 0), std::nullopt},
      {"length 256", with_trailer(code256, 256), code256},
      {"length 257", with_trailer(std::string(257, 's'), 257), std::nullopt},
      {"length beyond the file", with_trailer("abc", 4, ""), std::nullopt},
      {"trailer only", with_trailer("abc", 3, ""), "abc"},
      {"shorter stated length takes the last bytes", with_trailer("xyzabc", 3), "abc"},
      {"invalid UTF-8", with_trailer("a\xFF", 2), std::nullopt},
      {"line break kept", with_trailer("site\n", 5), "site\n"},
      {"blanks and NUL kept", with_trailer(std::string(" a\0b ", 5), 5), std::string(" a\0b ", 5)},
      {"wrong magic", "MZ-program abc" + le32(3) + "KSTR_CFX", std::nullopt},
      {"bytes after the magic", with_trailer("abc", 3) + "\n", std::nullopt},
      {"12 bytes, length 0", le32(0) + "KSTR_CFG", std::nullopt},
      {"too short", "STR_CFG", std::nullopt},
  };
  for (const Case& c : cases) {
    MemorySource source(c.file);
    EXPECT_EQ(read_site_code_trailer(source), c.code) << c.name;
  }
}

TEST(SiteCodeTrailer, ReadsOnlyTheTrailerFromTheEnd) {
  const std::string file = std::string(100'000, 'x') + with_trailer("SITE", 4, "");
  MemorySource source(file);
  EXPECT_EQ(read_site_code_trailer(source), "SITE");
  // 4 code bytes plus the 12 fixed bytes are read, and the lowest offset, size minus 16, shows
  // that none of the 100,000 filler bytes were touched.
  EXPECT_EQ(source.bytes_read, 4u + 12u);
  EXPECT_EQ(source.lowest_offset, file.size() - 16);

  // Eleven bytes or fewer: nothing is read at all.
  MemorySource tiny("KSTR_CFG123");
  EXPECT_EQ(read_site_code_trailer(tiny), std::nullopt);
  EXPECT_EQ(tiny.bytes_read, 0u);
}

TEST(SiteCodeTrailer, ReadsAFileOnDisk) {
  test::ScratchDir dir;
  const auto path = dir.path() / "kestrum-agent.exe";
  std::ofstream(path, std::ios::binary) << with_trailer("ACME-1", 6);
  // The path overload returns nullopt for a missing file rather than an error.
  EXPECT_EQ(read_site_code_trailer(path), "ACME-1");
  EXPECT_EQ(read_site_code_trailer(dir.path() / "missing.exe"), std::nullopt);
  // The test program carries no trailer.
  EXPECT_EQ(read_embedded_site_code(), std::nullopt);
}

}  // namespace
}  // namespace kestrum
