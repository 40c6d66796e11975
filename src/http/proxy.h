// Proxy settings from the environment: HTTPS_PROXY for https addresses,
// HTTP_PROXY for http ones (each also in lower case, the upper-case name
// winning), NO_PROXY for the hosts that go direct. A value without a scheme
// is taken as an http:// proxy; only http proxies are spoken (CONNECT for
// https addresses), and user information in a proxy address becomes Basic
// proxy credentials.
//
// NO_PROXY: comma-separated entries; "*" sends everything direct; an IP
// address or a network in CIDR form matches addresses in it; a domain
// (optionally with a leading "." or "*.") matches itself and its subdomains,
// without regard to letter case.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "http/url.h"

namespace kestrum::http {

struct ProxySettings {
  // The proxy address as given (kept unparsed so that a bad one fails the
  // request that would use it, instead of silently going direct).
  std::optional<std::string> http;
  std::optional<std::string> https;
  std::vector<std::string> no_proxy;

  // The proxy a request for `target` goes through; nothing for direct.
  // An error when the proxy address cannot be used.
  Result<std::optional<Url>> proxy_for(const Url& target) const;
  bool bypasses(const Url& target) const;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

ProxySettings proxy_settings_from(const EnvLookup& env);
ProxySettings proxy_settings_from_environment();

}  // namespace kestrum::http
