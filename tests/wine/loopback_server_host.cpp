// The built-in server host of kestrum-agent-loopback.exe, the agent build the
// Wine tests run against a loopback fake server: the host (with its port) is
// read from KESTRUM_TEST_SERVER_HOST. Linked in place of
// src/core/server_address.cpp; the release executable never reads the variable.
#include "platform/env.h"
#include "core/server_address.h"

namespace kestrum::server_address {

std::string_view default_server_host() {
  static const std::string host =
      platform::get_env("KESTRUM_TEST_SERVER_HOST").value_or(std::string(KESTRUM_DEFAULT_SERVER_HOST));
  return host;
}

}  // namespace kestrum::server_address
