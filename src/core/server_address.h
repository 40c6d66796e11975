// The built-in management server: one host, set when the agent is built
// (CMake cache variable KESTRUM_DEFAULT_SERVER_HOST), in the two forms the
// agent uses. A registry-enrolled agent connects to the WebSocket form; the
// enrollment and install-report endpoints always live under the HTTPS form,
// whatever server a configuration file names.
#pragma once

#include <string>
#include <string_view>

namespace kestrum::server_address {

// The host, optionally with ":port" (defined in server_address.cpp alone, so
// that a loopback test build of the executable can link in another host
// without recompiling the agent).
std::string_view default_server_host();

// "wss://" + host + "/ws".
inline std::string default_server_url() { return "wss://" + std::string(default_server_host()) + "/ws"; }

// "https://" + host, without a trailing slash.
inline std::string default_server_https_base() { return "https://" + std::string(default_server_host()); }

// A WebSocket endpoint turned into the server's base address: every
// "wss://" becomes "https://", then every "ws://" "http://", then "/ws" is
// removed from the end as often as the text ends with it.
inline std::string base_address_of(std::string url) {
  const auto replace_all = [&url](std::string_view from, std::string_view to) {
    for (std::size_t at = url.find(from); at != std::string::npos; at = url.find(from, at + to.size()))
      url.replace(at, from.size(), to);
  };
  replace_all("wss://", "https://");
  replace_all("ws://", "http://");
  while (url.size() >= 3 && url.compare(url.size() - 3, 3, "/ws") == 0) url.resize(url.size() - 3);
  return url;
}

}  // namespace kestrum::server_address
