// How registry values are encoded, the same on every platform: the stand-in
// stores the bytes Windows would, so the decoding rules are tested on Linux.
#include <cstdint>

#include "platform/registry.h"

namespace kestrum::platform::registry {

namespace {

// Writes one code point as 1 to 4 UTF-8 bytes, chosen by its range. For example, U+00E9 becomes C3
// A9. Callers pass at most U+10FFFF and never a lone surrogate.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16LE bytes to UTF-8; an odd last byte is ignored, unpaired surrogates
// become U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes) {
  // Two bytes per unit, so an odd last byte is never read.
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  std::string out;
  // Each unit yields at least one byte, so this is a lower bound on the size.
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    // A high surrogate pairs only when another unit follows. For example, D83D DE00 gives 0x10000
    // + (0x3D << 10) + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A lone low surrogate, or a high one not followed by a low one, becomes U+FFFD. The unit
    // after an unpaired high surrogate is then decoded on its own in the next pass.
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? U'\uFFFD' : static_cast<char32_t>(u));
  }
  return out;
}

// Above U+FFFF the value is split into a surrogate pair, and each unit is written low byte first.
void append_utf16le(std::string& out, char32_t c) {
  auto put = [&out](char16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  if (c >= 0x10000) {
    c -= 0x10000;
    put(static_cast<char16_t>(0xD800 + (c >> 10)));
    put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    put(static_cast<char16_t>(c));
  }
}

// UTF-8 to UTF-16LE bytes; invalid sequences become U+FFFD.
std::string utf8_to_utf16le(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    int len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (b < 0x80) {
      len = 1;
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      c = b & 0x1F;
      min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      c = b & 0x0F;
      min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      c = b & 0x07;
      min = 0x10000;
    }
    // Needs a recognised lead byte and all of its continuation bytes inside the text. A truncated
    // sequence at the end fails here.
    bool ok = len != 0 && i + len <= text.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cont & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the minimum of 0x80), values past U+10FFFF
    // and encoded surrogates.
    if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (!ok) {
      append_utf16le(out, U'\uFFFD');
      // Only the bad lead byte is skipped, so a valid sequence starting right after it is still
      // read.
      ++i;
      continue;
    }
    append_utf16le(out, c);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

}  // namespace

std::string utf16le_text(std::string_view bytes) { return utf16le_to_utf8(bytes); }

std::optional<std::string> value_text(const RawValue& value) {
  if (value.type != kRegSz && value.type != kRegExpandSz && value.type != kRegMultiSz) return std::nullopt;
  std::string text = utf16le_to_utf8(value.data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (value.type == kRegMultiSz)
    for (char& c : text)
      if (c == '\0') c = '\n';
  return text;
}

RawValue string_value(std::string_view text) {
  RawValue value{kRegSz, utf8_to_utf16le(text)};
  // Two zero bytes make the one UTF-16 NUL terminator.
  value.data.append(2, '\0');
  return value;
}

RawValue dword_value(std::uint32_t number) {
  RawValue value{kRegDword, std::string(4, '\0')};
  // Little-endian, as REG_DWORD is stored. For example, 0x12345678 becomes 78 56 34 12.
  for (int i = 0; i < 4; ++i) value.data[static_cast<std::size_t>(i)] = static_cast<char>((number >> (8 * i)) & 0xFF);
  return value;
}

}  // namespace kestrum::platform::registry
