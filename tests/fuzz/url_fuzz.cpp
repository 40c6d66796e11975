// The address readers on arbitrary text: an address they accept names a
// host that the resolver, the TLS name check and an allow-list all read the
// same way, and a redirect from it resolves to one that does too.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_fail.h"
#include "http/url.h"
#include "session/ws_url.h"

using namespace kestrum;

namespace {

void check_host(const http::Url& url, std::string_view text) {
  if (url.host_is_ipv6) {
    if (url.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
      fail("an IPv6 host holds other characters", text, url.host);
  } else if (!http::is_plain_host_name(url.host)) {
    fail("an accepted host is not a plain host name", text, url.host);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = http::parse_url(text)) check_host(*url, text);
  static const http::Url base = *http::parse_http_url("https://rmm.example.com/api/enroll");
  if (auto next = http::resolve_url(base, text)) check_host(*next, text);
  if (auto ws = transport::parse_ws_url(text)) {
    const bool plain = http::is_plain_host_name(ws->host) ||
                       ws->host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
    if (!plain || ws->host.empty()) fail("an accepted WebSocket host is not plain", text, ws->host);
  }
  return 0;
}
