/*
 * Finds and reads the site-code trailer at the end of a file, by default the running executable.
 * The path overloads open the file, wrap it in a FileSource and pass it to the source-based
 * reader, which checks the magic first, then the length word, and only then reads and validates
 * the code bytes.
 */
#include "session/site_code.h"

#include <array>

#include "platform/self_exe.h"
#include "platform/utf8.h"

namespace kestrum {

namespace {

class FileSource final : public TrailerSource {
 public:
  explicit FileSource(const platform::ReadAtFile& file) : file_(file) {}
  std::optional<std::uint64_t> length() override {
    std::uint64_t n = 0;
    // ReadAtFile's size and read calls signal failure with a true result, so both tests here and
    // in read_exact_at are inverted.
    if (file_.size(n)) return std::nullopt;
    return n;
  }
  bool read_exact_at(std::uint64_t offset, std::span<char> out) override {
    return !file_.read_exact_at(offset, out);
  }

 private:
  const platform::ReadAtFile& file_;
};

}  // namespace

std::optional<std::string> read_site_code_trailer(TrailerSource& source) {
  const std::optional<std::uint64_t> length = source.length();
  if (!length || *length < 12) return std::nullopt;
  const std::uint64_t l = *length;

  std::array<char, 8> magic{};
  if (!source.read_exact_at(l - 8, magic)) return std::nullopt;
  if (std::string_view(magic.data(), magic.size()) != kSiteCodeMagic) return std::nullopt;

  std::array<char, 4> count{};
  if (!source.read_exact_at(l - 12, count)) return std::nullopt;
  std::uint32_t m = 0;
  // The length word is little-endian: bytes 05 00 00 00 give m = 5.
  for (int i = 3; i >= 0; --i) m = (m << 8) | static_cast<unsigned char>(count[static_cast<std::size_t>(i)]);
  if (m == 0 || m > kMaxSiteCodeBytes || l < std::uint64_t{m} + 12) return std::nullopt;

  std::string code(m, '\0');
  // For l = 100 and m = 5, the code occupies offsets 83 to 87.
  if (!source.read_exact_at(l - 12 - m, code)) return std::nullopt;
  if (!platform::is_valid_utf8(code)) return std::nullopt;
  return code;
}

std::optional<std::string> read_site_code_trailer(const std::filesystem::path& file) {
  platform::ReadAtFile f;
  if (f.open(file)) return std::nullopt;
  FileSource source(f);
  return read_site_code_trailer(source);
}

std::optional<std::string> read_embedded_site_code() {
  const std::optional<std::filesystem::path> exe = platform::current_exe_path();
  if (!exe) return std::nullopt;
  return read_site_code_trailer(*exe);
}

}  // namespace kestrum
