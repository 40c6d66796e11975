// UTF-8 <-> UTF-16 for the Windows implementations only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrum::platform::win {

std::wstring to_wide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string from_wide(std::wstring_view utf16);
// Nothing when the text holds unpaired surrogates.
std::optional<std::string> from_wide_strict(std::wstring_view utf16);

}  // namespace kestrum::platform::win
