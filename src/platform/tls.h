// Client-side TLS: contexts that always verify the peer, with the trusted
// roots of the operating system, and the per-connection host-name check.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace kestrum::platform {

struct TlsClientOptions {
  // Further trusted roots (PEM files), beside the system's. Tests pass their
  // own certificate authority here; the agent itself never does.
  std::vector<std::filesystem::path> extra_ca_files;
};

// A TLS client context with peer verification on and the system's trusted
// roots loaded: Windows' machine ROOT store, or the system CA bundle
// elsewhere. Fails when a root source or an extra CA file cannot be loaded.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_client_context(
    const TlsClientOptions& options = {});

// Prepares one connection (the native handle of an ssl stream, before its
// handshake) for `host`: the server name indication (not for an IP address)
// and the check that the peer's certificate names that host or address.
Status prepare_tls_connection(ssl_st* connection, std::string_view host);

}  // namespace kestrum::platform
