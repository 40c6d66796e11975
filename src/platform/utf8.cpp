/*
 * Checks and repairs UTF-8 and works on its text. valid_sequence measures one well-formed
 * sequence, and walk_utf8 runs it over a whole string, reporting each invalid run once. The lossy
 * converters use that walk to emit UTF-8 or UTF-16 with one replacement character per run. The
 * other helpers count, trim and lowercase text by bytes, without decoding it.
 */
#include "platform/utf8.h"

#include <cstdint>

namespace kestrum::platform {

namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when invalid.
std::size_t valid_sequence(std::string_view s) {
  // Callers pass a nonempty view. cont checks bounds, so a sequence cut short at the end counts as
  // invalid.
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
    // These reject four-byte forms that would encode below U+10000 or above U+10FFFF.
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 >= 0x90) return 0;
    return 4;
  }
  // Lead bytes 0x80..0xC1 and 0xF5..0xFF start no sequence.
  return 0;
}

// Calls on_valid(sequence) for each valid sequence and on_invalid() once for
// each maximal invalid prefix.
template <typename Valid, typename Invalid>
void walk_utf8(std::string_view bytes, Valid on_valid, Invalid on_invalid) {
  while (!bytes.empty()) {
    std::size_t n = valid_sequence(bytes);
    if (n != 0) {
      on_valid(bytes.substr(0, n));
    } else {
      // For E2 82 followed by 'A', E2 starts no valid sequence. E2 and 82 are skipped together as
      // one invalid run, and then 'A' is valid.
      on_invalid();
      // A maximal invalid prefix is replaced once: skip its continuation bytes.
      n = 1;
      while (n < bytes.size() && n < 4 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) ++n;
    }
    bytes.remove_prefix(n);
  }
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
  // Each invalid run becomes the three bytes of U+FFFD, so the output may grow past the reserved
  // size.
  walk_utf8(bytes, [&](std::string_view seq) { out.append(seq); }, [&] { out.append("\xEF\xBF\xBD"); });
  return out;
}

std::u16string to_utf16_lossy(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  walk_utf8(
      bytes,
      [&](std::string_view seq) {
        static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        // The mask keeps the lead byte's payload bits for each length: E2 82 AC yields 0x20AC,
        // which is one unit.
        char32_t cp = static_cast<unsigned char>(seq[0]) & kLeadMask[seq.size()];
        for (std::size_t i = 1; i < seq.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(seq[i]) & 0x3F);
        if (cp < 0x10000) {
          out.push_back(static_cast<char16_t>(cp));
        } else {
          // For 0x1F600 this leaves 0xF600, giving the units 0xD83D and 0xDE00.
          cp -= 0x10000;
          out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
          out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
      },
      [&] { out.push_back(u'\uFFFD'); });
  return out;
}

}  // namespace kestrum::platform

namespace kestrum::platform {

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  // Any invalid bytes in the path's UTF-8 are replaced, so the result is always valid UTF-8.
  return to_utf8_lossy({reinterpret_cast<const char*>(text.data()), text.size()});
}

namespace {

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white space character that starts (or, with `from_end`,
// ends) the text; 0 when there is none.
std::size_t unicode_space_at(std::string_view s, bool from_end) {
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  // Returning zero on empty text ends the trim loops. An ASCII byte at either end cannot belong to
  // a longer sequence.
  if (s.empty()) return 0;
  if (is_ascii_space(from_end ? s.back() : s.front())) return 1;
  for (std::string_view sp : kSpaces)
    if (from_end ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  return 0;
}

}  // namespace

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // Counts code points by skipping continuation bytes: for 'h' followed by C3 A9, a count of 2
  // returns all three bytes.
  for (std::size_t n = 0; i < text.size() && n < count; ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// Returns a view into the caller's text. Text made only of spaces trims to empty.
std::string_view trim_unicode_space(std::string_view s) {
  while (std::size_t n = unicode_space_at(s, false)) s.remove_prefix(n);
  while (std::size_t n = unicode_space_at(s, true)) s.remove_suffix(n);
  return s;
}

// Only A..Z change; bytes from 0x80 up are kept, so UTF-8 stays intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace kestrum::platform
