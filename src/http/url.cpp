/*
 * Parses URI text with Boost.URL and copies the parts the HTTP client needs into a Url: a
 * lower-case scheme and host, a numeric port defaulted from the scheme, decoded user information
 * and a request target. parse_url and resolve_url both end in from_view. resolve_url reparses its
 * base from Url::text, so a Url resolves references correctly only when text is the address it was
 * parsed from.
 */
#include "http/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
// Boost.URL is compiled once, here. One of its sources includes <iostream>
// without using it; with the GNU library that include alone starts the
// standard streams, which brings the whole C++ locale machinery (most of a
// megabyte) into the executable. The stream headers are taken without it.
#include <istream>
#include <ostream>
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_IOSTREAM)
// Defining the library's include guard first makes the <iostream> inside the Boost.URL sources a
// no-op on the GNU library.
#define _GLIBCXX_IOSTREAM 1
#endif
#include <boost/url/src.hpp>
#include <fmt/format.h>

namespace kestrum::http {

namespace urls = boost::urls;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result<Url> from_view(const urls::url_view_base& u) {
  Url out;
  out.text = std::string(u.buffer());
  out.scheme = lower(u.scheme());
  if (!u.has_authority() || u.encoded_host().empty()) return Error(fmt::format("Invalid URL: {}: no host", out.text));
  // IPv6 hosts keep their address form without brackets; IPv4 addresses skip the host-name check,
  // which only names go through.
  if (u.host_type() == urls::host_type::ipv6) {
    out.host = std::string(u.host_address());
    out.host_is_ipv6 = true;
  } else if (u.host_type() == urls::host_type::ipvfuture) {
    return Error(fmt::format("Invalid URL: {}: unsupported host", out.text));
  } else {
    out.host = lower(u.host());
    if (u.host_type() == urls::host_type::name && !is_plain_host_name(out.host))
      return Error(fmt::format("Invalid URL: {}: invalid host name", out.text));
  }
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0) return Error(fmt::format("Invalid URL: {}: invalid port", out.text));
    out.port = u.port_number();
  } else {
    out.port = out.scheme == "https" ? 443 : out.scheme == "http" ? 80 : 0;
  }
  if (u.has_userinfo()) {
    out.user = std::string(u.user());
    out.password = std::string(u.password());
  }
  out.target = std::string(u.encoded_path());
  if (out.target.empty()) out.target = "/";
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  return out;
}

}  // namespace

bool is_plain_host_name(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return false;
  return true;
}

std::string Url::host_header() const {
  const std::string h = host_is_ipv6 ? "[" + host + "]" : host;
  // Only the scheme's own default port is omitted, so http on 443 keeps ":443".
  const bool default_port = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  return default_port ? h : fmt::format("{}:{}", h, port);
}

std::string Url::host_and_port() const {
  return fmt::format("{}:{}", host_is_ipv6 ? "[" + host + "]" : host, port);
}

bool Url::same_origin(const Url& other) const {
  return scheme == other.scheme && host == other.host && port == other.port;
}

Result<Url> parse_url(std::string_view text) {
  try {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return Error(fmt::format("Invalid URL: {}: {}", text, parsed.error().message()));
    return from_view(*parsed);
  } catch (const std::exception& e) {
    return Error(fmt::format("Invalid URL: {}: {}", text, e.what()));
  }
}

Result<Url> parse_http_url(std::string_view text) {
  Result<Url> url = parse_url(text);
  if (url.ok() && url->scheme != "http" && url->scheme != "https")
    return Error(fmt::format("Unsupported URL scheme: {}", url->scheme));
  return url;
}

Result<Url> resolve_url(const Url& base, std::string_view reference) {
  try {
    auto ref = urls::parse_uri_reference(reference);
    if (!ref) return Error(fmt::format("Invalid URL: {}: {}", reference, ref.error().message()));
    auto base_view = urls::parse_uri(base.text);
    if (!base_view) return Error(fmt::format("Invalid URL: {}: {}", base.text, base_view.error().message()));
    urls::url dest;
    auto r = urls::resolve(*base_view, *ref, dest);
    if (!r) return Error(fmt::format("Invalid URL: {}: {}", reference, r.error().message()));
    return parse_http_url(dest.buffer());
  } catch (const std::exception& e) {
    return Error(fmt::format("Invalid URL: {}: {}", reference, e.what()));
  }
}

}  // namespace kestrum::http
