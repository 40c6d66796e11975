// Absolute http and https addresses as the HTTP client uses them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kestrum::http {

struct Url {
  std::string scheme;  // "http" or "https"
  // Domain names in lower case; an IPv6 address without its brackets.
  std::string host;
  bool host_is_ipv6 = false;
  std::uint16_t port = 0;  // the scheme's default when the address names none
  std::string user;        // decoded user information, for proxy addresses
  std::string password;
  std::string target;  // path and query, "/" for an empty path; never a fragment
  std::string text;    // the whole address as parsed

  bool is_https() const { return scheme == "https"; }
  // host[:port] as the Host header and CONNECT name it; the port only when it
  // is not the scheme's default.
  std::string host_header() const;
  // host:port, always with the port.
  std::string host_and_port() const;
  // Scheme, host and port: what must stay the same for credentials to follow
  // a redirect.
  bool same_origin(const Url& other) const;
};

// Whether `host` (decoded) may be looked up and named to TLS as it is: only
// letters, digits, '.' and '-'. Anything else (a NUL, '/', '#', a blank, a
// non-ASCII name) is cut or read differently by the resolver, the TLS name
// check or an allow-list, so they would not all see the same host.
bool is_plain_host_name(std::string_view host);

// Any absolute URI; errors name what is wrong ("Invalid URL: ..."). A domain
// name that is not a plain host name is refused.
Result<Url> parse_url(std::string_view text);
// An absolute http or https URL.
Result<Url> parse_http_url(std::string_view text);
// A reference (such as a Location header) resolved against `base`.
Result<Url> resolve_url(const Url& base, std::string_view reference);

}  // namespace kestrum::http
