#include "session/ws_url.h"

#include <charconv>

#include "http/url.h"

namespace kestrum::transport {

namespace {

// Only the text is lower-cased, so every prefix passed in must already be lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Result<WsEndpoint> parse_ws_url(std::string_view url) {
  WsEndpoint ep;
  std::string_view rest;
  if (starts_with_nocase(url, "wss://")) {
    ep.tls = true;
    rest = url.substr(6);
  } else if (starts_with_nocase(url, "ws://")) {
    rest = url.substr(5);
  } else {
    return Error("URL error: URL scheme not supported");
  }
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // The last '@' ends the user information, so an '@' inside a password is dropped with it.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  ep.host_header = std::string(authority);

  std::string_view port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("URL error: invalid IPv6 address");
    // "[::1]" gives "::1"; "[]" gives an empty host, refused below.
    ep.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      // Anything after the closing bracket must be a colon and port, so "[::1]x" is refused.
      if (after.front() != ':') return Error("URL error: invalid authority");
      port_text = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    ep.host = std::string(authority.substr(0, colon));
    // A trailing colon, as in "example.com:", leaves the port text empty and so keeps the default
    // port.
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (ep.host.empty()) return Error("URL error: empty host name");
  // The host is used as written (no percent-decoding): what the resolver
  // looks up and what TLS checks must be the same name.
  const bool host_ok = authority.starts_with('[')
                           ? ep.host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos
                           : http::is_plain_host_name(ep.host);
  if (!host_ok) return Error("URL error: invalid host name");
  ep.port = ep.tls ? 443 : 80;
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // Refuses a sign, trailing characters such as "80a", a value beyond unsigned, port 0 and
    // anything over 65535.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535)
      return Error("URL error: invalid port number");
    ep.port = static_cast<std::uint16_t>(value);
  }

  tail = tail.substr(0, tail.find('#'));
  ep.target = tail.empty() ? "/" : std::string(tail);
  if (ep.target.front() == '?') ep.target.insert(0, "/");
  return ep;
}

}  // namespace kestrum::transport
