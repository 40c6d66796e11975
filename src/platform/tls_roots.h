// The operating system's trusted roots, for platform/tls.cpp only.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

struct x509_store_st;

namespace kestrum::platform {

// Adds the system's trusted root certificates to the store, and gives the
// SHA-256 digests of the certificates the system says never to trust
// (Windows' Disallowed store), whatever chain they appear in.
Status load_system_trust_roots(x509_store_st* store, std::vector<std::string>& distrusted);

// After a peer's chain (DER certificates, the peer's own first) failed
// verification: has the system build that chain itself, which lets Windows
// fetch a root it installs only on demand into its stores (read by the next
// load). Elsewhere nothing is fetched. Blocks; run on the blocking pool.
void complete_chain_with_system(const std::vector<std::string>& peer_chain);

}  // namespace kestrum::platform
