// The operating system's trusted roots, for platform/tls.cpp only.
#pragma once

#include "platform/error.h"

struct x509_store_st;

namespace kestrum::platform {

// Adds the system's trusted root certificates to the store.
Status load_system_trust_roots(x509_store_st* store);

}  // namespace kestrum::platform
