/*
 * Turns the proxy environment variables into ProxySettings and picks, for each target URL, a proxy
 * or a direct connection. proxy_settings_from reads each variable in upper case first, then in
 * lower case, and splits NO_PROXY into trimmed entries. proxy_for chooses the https or http
 * setting by the target's scheme and lets bypasses veto it through entry_matches. Only after that
 * does it parse the proxy address, so a malformed proxy fails only the requests that would use it.
 */
#include "http/proxy.h"

#include <array>
#include <cstdint>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "platform/env.h"

namespace kestrum::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A value that is empty or only blanks counts as unset, so the lower-case name is tried next:
// HTTP_PROXY=" " with http_proxy=proxy:3128 yields "proxy:3128".
std::optional<std::string> first_set(const EnvLookup& env, std::string_view upper, std::string_view lower_name) {
  for (std::string_view name : {upper, lower_name}) {
    if (auto v = env(name); v && !trim(*v).empty()) return std::string(trim(*v));
  }
  return std::nullopt;
}

// True when `addr` lies in the network `net`/`bits`.
bool in_network(const boost::asio::ip::address& addr, const boost::asio::ip::address& net, unsigned bits) {
  if (addr.is_v4() != net.is_v4()) return false;
  auto bytes_of = [](const boost::asio::ip::address& a) {
    std::array<unsigned char, 16> b{};
    if (a.is_v4()) {
      const auto v4 = a.to_v4().to_bytes();
      std::copy(v4.begin(), v4.end(), b.begin());
    } else {
      b = a.to_v6().to_bytes();
    }
    return b;
  };
  const auto a = bytes_of(addr);
  const auto n = bytes_of(net);
  const unsigned max_bits = addr.is_v4() ? 32 : 128;
  if (bits > max_bits) return false;
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned byte = i / 8;
    const unsigned mask = 0x80u >> (i % 8);
    if ((a[byte] & mask) != (n[byte] & mask)) return false;
  }
  return true;
}

bool entry_matches(std::string_view entry, const Url& target) {
  if (entry == "*") return true;
  boost::system::error_code ec;
  const auto target_addr = boost::asio::ip::make_address(target.host, ec);
  const bool target_is_ip = !ec;

  // An address or a network.
  const std::size_t slash = entry.find('/');
  std::string addr_text(entry.substr(0, slash));
  // Brackets are stripped so that "[::1]" parses as an IPv6 address, the same form as the target's
  // host, which Url keeps without brackets.
  if (addr_text.size() > 2 && addr_text.front() == '[' && addr_text.back() == ']')
    addr_text = addr_text.substr(1, addr_text.size() - 2);
  const auto net = boost::asio::ip::make_address(addr_text, ec);
  if (!ec) {
    // An address entry never matches a host name, and below a domain entry never matches an
    // address, so no name is resolved here.
    if (!target_is_ip) return false;
    unsigned bits = net.is_v4() ? 32 : 128;
    if (slash != std::string_view::npos) {
      const std::string_view b = entry.substr(slash + 1);
      // At most three digits are accepted before stoul, so it cannot overflow or throw; a prefix
      // beyond 32 or 128 is then refused by in_network.
      if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string_view::npos) return false;
      bits = static_cast<unsigned>(std::stoul(std::string(b)));
    }
    return in_network(target_addr, net, bits);
  }
  if (target_is_ip) return false;

  // A domain and its subdomains.
  std::string domain = lower(entry);
  // Both sides are lower case here. "*.corp.lan" becomes "corp.lan", which matches "corp.lan" and
  // "a.corp.lan" but not "xcorp.lan", because the character before the suffix must be a dot.
  if (domain.rfind("*.", 0) == 0) domain.erase(0, 2);
  else if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  if (domain.empty()) return false;
  const std::string& host = target.host;
  if (host == domain) return true;
  return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool ProxySettings::bypasses(const Url& target) const {
  for (const std::string& entry : no_proxy)
    if (entry_matches(entry, target)) return true;
  return false;
}

Result<std::optional<Url>> ProxySettings::proxy_for(const Url& target) const {
  const std::optional<std::string>& chosen = target.is_https() ? https : http;
  if (!chosen || bypasses(target)) return std::optional<Url>{};
  std::string text = *chosen;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  Result<Url> proxy = parse_url(text);
  if (!proxy.ok()) return std::move(proxy).error().context("Invalid proxy address");
  if (proxy->scheme != "http")
    return Error(fmt::format("Unsupported proxy scheme {}: only http proxies are supported", proxy->scheme));
  return std::optional<Url>(std::move(proxy).value());
}

ProxySettings proxy_settings_from(const EnvLookup& env) {
  ProxySettings settings;
  settings.http = first_set(env, "HTTP_PROXY", "http_proxy");
  settings.https = first_set(env, "HTTPS_PROXY", "https_proxy");
  if (auto list = first_set(env, "NO_PROXY", "no_proxy")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      // Entries are trimmed and empty ones dropped, so "a, ,b," gives {"a", "b"}.
      const std::string_view entry = trim(rest.substr(0, comma));
      if (!entry.empty()) settings.no_proxy.emplace_back(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return settings;
}

ProxySettings proxy_settings_from_environment() { return proxy_settings_from(&platform::get_env); }

}  // namespace kestrum::http
