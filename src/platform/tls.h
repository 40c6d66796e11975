// Client-side TLS: contexts that always verify the peer, with the trusted
// roots of the operating system, and the per-connection host-name check.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace kestrum::platform {

// How soon after a certificate verification failure had the trusted roots
// loaded again another one may.
inline constexpr std::chrono::milliseconds kTlsRootsReloadInterval = std::chrono::minutes(1);

struct TlsClientOptions {
  // Further trusted roots (PEM files), beside the system's. Tests pass their
  // own certificate authority here; the agent itself never does.
  std::vector<std::filesystem::path> extra_ca_files;
  std::chrono::milliseconds roots_reload_interval = kTlsRootsReloadInterval;

  bool operator==(const TlsClientOptions&) const = default;
};

// A TLS client context with peer verification on and the system's trusted
// roots loaded: Windows' ROOT and AuthRoot stores, or the system CA bundle
// elsewhere; a chain holding a certificate of Windows' Disallowed store is
// refused. Fails when a root source or an extra CA file cannot be loaded.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_client_context(
    const TlsClientOptions& options = {});

// The client context every connection of the process shares (the WebSocket
// session, every HTTP request): loading the roots costs far more than a
// handshake, and a context made per connection leaves the heap a little
// larger each time. The roots are loaded once, and again only when a peer's
// certificate failed verification (a root installed while the agent runs is
// then picked up by the next attempt), at most once per reload interval.
class TlsClientContext : public std::enable_shared_from_this<TlsClientContext> {
 public:
  // The process's context for these options, made on first use; the agent
  // itself uses only the default options, so it has exactly one.
  static std::shared_ptr<TlsClientContext> shared(const TlsClientOptions& options = {});

  explicit TlsClientContext(TlsClientOptions options);

  // The context for a new connection, which keeps it for its whole life: a
  // reload replaces the current context without touching live connections.
  // Loading the roots (the first time, and again when a verification failure
  // asked for it) runs on the blocking pool; it fails only when no roots were
  // ever loaded.
  boost::asio::awaitable<Result<std::shared_ptr<boost::asio::ssl::context>>> acquire();
  // After a failed handshake on a connection made with acquire(): when the
  // peer's certificate failed verification, the next acquire() has the
  // system build the peer's chain (which may fetch a missing root) and loads
  // the roots again, unless a failure had them loaded within the reload
  // interval. True when that is so: one more attempt may then succeed.
  bool handshake_failed(ssl_st* connection);

 private:
  // The current context when no load is due.
  std::shared_ptr<boost::asio::ssl::context> current_if_fresh() const;
  Result<std::shared_ptr<boost::asio::ssl::context>> load_if_due();

  const TlsClientOptions options_;
  std::mutex load_mutex_;  // one load at a time, held on the blocking pool
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> current_;
  // Under mutex_: a reload asked for by a verification failure, when the
  // last such reload is a reload interval old (a server that keeps failing
  // must not have the roots loaded for every connection).
  bool failure_reload_allowed() const;

  std::optional<std::chrono::steady_clock::time_point> reloaded_after_failure_at_;
  bool verification_failed_ = false;
  // The certificates of the last peer that failed verification, for the
  // system to build a chain from before the next load.
  std::vector<std::string> failed_chain_;
};

// How many times this process has loaded the trusted roots.
std::uint64_t tls_roots_loads();

// Prepares one connection (the native handle of an ssl stream, before its
// handshake) for `host`: the server name indication (not for an IP address)
// and the check that the peer's certificate names that host or address.
Status prepare_tls_connection(ssl_st* connection, std::string_view host);

}  // namespace kestrum::platform
