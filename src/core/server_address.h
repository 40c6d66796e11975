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

}  // namespace kestrum::server_address
