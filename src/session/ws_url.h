// The parts of a "ws://" or "wss://" address that a connection needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kestrum::transport {

struct WsEndpoint {
  bool tls = false;
  std::string host;         // an IPv6 address without its brackets
  std::uint16_t port = 0;   // 80 or 443 unless the address names one
  std::string target;       // path and query; "/" when empty
  std::string host_header;  // the authority as written, without user information
};

Result<WsEndpoint> parse_ws_url(std::string_view url);

}  // namespace kestrum::transport
