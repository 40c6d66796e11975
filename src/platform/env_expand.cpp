/*
 * Expands %NAME% references by finding each pair of percent signs, copying the text before it and
 * looking the name up with get_env.
 */
#include "platform/env.h"

namespace kestrum::platform {

std::string expand_env_strings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t open = text.find('%');
    const std::size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    // A percent sign with no partner ends the scan, and the rest is copied unchanged below.
    if (close == std::string_view::npos) break;
    out.append(text.substr(0, open));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    // An empty name, as in "%%", is never looked up. For example, "%A%%B%" with only B set to x
    // gives "%A%x".
    const std::optional<std::string> value = name.empty() ? std::nullopt : get_env(name);
    if (value) {
      out += *value;
      text.remove_prefix(close + 1);
    } else {
      // The closing sign may open the next name.
      out += '%';
      out.append(name);
      text.remove_prefix(close);
    }
  }
  out.append(text);
  return out;
}

}  // namespace kestrum::platform
