/*
 * Opens a loopback TCP listener on a port the kernel picks and never accepts on it, so clients
 * connect and then wait for an answer that never comes.
 */
#include "stalled_service.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrum::test {

StalledService::StalledService() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays zero, so bind picks a free port and getsockname reads it back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The kernel completes the connections of the backlog; nobody accepts them.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
}

StalledService::~StalledService() {
  if (fd_ >= 0) ::close(fd_);
}

std::string StalledService::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

}  // namespace kestrum::test
