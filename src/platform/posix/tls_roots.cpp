#include "platform/tls_roots.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace kestrum::platform {

Status load_system_trust_roots(x509_store_st* store, std::vector<std::string>& /*distrusted*/) {
  // The distribution's CA bundle (or the directory OpenSSL was built with).
  if (X509_STORE_set_default_paths(store) != 1) {
    ERR_clear_error();
    return Error("the system CA bundle could not be read");
  }
  return ok_status();
}

// The CA bundle is complete as it is.
void complete_chain_with_system(const std::vector<std::string>& /*peer_chain*/) {}

}  // namespace kestrum::platform
