// The configuration reader on arbitrary text. Whatever it accepts must be
// written and read back to the same configuration. Its guard against the TOML
// library's faulty white-space table must reject only documents that the
// library rejects too: checked on a copy whose non-ASCII characters are all
// one character the table handles.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "core/config.h"
#include "platform/utf8.h"

namespace {

std::string with_safe_characters(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (n > 1 && i + n <= text.size() && kestrum::platform::is_valid_utf8(text.substr(i, n))) {
      out.append("\xE4\xB8\x80");  // U+4E00
    } else {
      out.append(text.substr(i, 1));
      i += 1;
      continue;
    }
    i += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kestrum::Result<kestrum::AgentConfig> config = kestrum::parse_agent_config_toml(text);
  if (!config) {
    if (config.error().message().starts_with("Error while parsing: non-ASCII character") &&
        toml::parse(with_safe_characters(text)))
      std::abort();  // the guard refused a document the library accepts
    return 0;
  }
  kestrum::Result<std::string> written = kestrum::agent_config_to_toml(*config);
  if (!written) std::abort();  // every value read fits the file's integers
  kestrum::Result<kestrum::AgentConfig> again = kestrum::parse_agent_config_toml(*written);
  if (!again || !(*again == *config)) std::abort();
  return 0;
}
