// HTTP status codes as the agent shows them: the number, a blank and the
// standard reason phrase ("403 Forbidden"), or "<unknown status code>" in
// place of the phrase for a number without one.
#pragma once

#include <string>
#include <string_view>

namespace kestrum::http {

// The standard reason phrase; empty for a number without one.
std::string_view canonical_reason(unsigned code);

std::string status_text(unsigned code);

}  // namespace kestrum::http
