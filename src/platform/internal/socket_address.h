// An address as the socket calls take it. Include after the system's socket
// headers (winsock2.h/ws2tcpip.h, or sys/socket.h and netinet/in.h).
#pragma once

#include <cstring>

#include "platform/net_interfaces.h"

namespace kestrum::platform::internal {

// Fills `storage` with the address and port 0; returns its length.
inline int socket_address_of(const IpAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, address.bytes.data(), 16);
    return static_cast<int>(sizeof(sockaddr_in6));
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
  sa->sin_family = AF_INET;
  std::memcpy(&sa->sin_addr, address.bytes.data(), 4);
  return static_cast<int>(sizeof(sockaddr_in));
}

}  // namespace kestrum::platform::internal
