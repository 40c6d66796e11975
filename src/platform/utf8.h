#pragma once

#include <string>
#include <string_view>

namespace kestrum::platform {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, as the agent decodes every child's output.
std::string to_utf8_lossy(std::string_view bytes);

// The same text in UTF-16, invalid sequences as U+FFFD.
std::u16string to_utf16_lossy(std::string_view bytes);

// The text without the Unicode white space (White_Space property) at either
// end.
std::string_view trim_unicode_space(std::string_view text);

// The first `count` characters (not bytes) of UTF-8 text: what a log line
// shows of text that may be long.
std::string first_chars(std::string_view text, std::size_t count);

// ASCII letters lower-cased, everything else kept: the same on every machine
// whatever its locale (a Turkish locale would turn "I" into a dotless i).
std::string ascii_lower(std::string_view text);

}  // namespace kestrum::platform

#include <filesystem>

namespace kestrum::platform {

// A path as UTF-8 text for messages; what cannot be shown is replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace kestrum::platform
