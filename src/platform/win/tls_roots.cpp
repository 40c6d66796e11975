#include "platform/tls_roots.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/system_error.h"

namespace kestrum::platform {

namespace {

// Copies every certificate of one system store into the OpenSSL store.
// Certificates OpenSSL cannot read, and duplicates, are passed over.
std::size_t add_store(HCERTSTORE source, X509_STORE* store) {
  std::size_t added = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(source, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    if (X509_STORE_add_cert(store, x509) == 1) ++added;
    X509_free(x509);
  }
  ERR_clear_error();
  return added;
}

}  // namespace

Status load_system_trust_roots(x509_store_st* store) {
  // OpenSSL does not read Windows' certificate stores: the machine's ROOT
  // store (and the caller's view of it, which adds the user's own roots) is
  // copied into the context's store at start.
  HCERTSTORE machine = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG |
                                         CERT_STORE_OPEN_EXISTING_FLAG,
                                     L"ROOT");
  const std::error_code machine_error = machine == nullptr ? last_system_error() : std::error_code{};
  HCERTSTORE user = CertOpenSystemStoreW(0, L"ROOT");
  if (machine == nullptr && user == nullptr)
    return Error(system_error_text(machine_error)).context("Failed to open the ROOT certificate store");
  if (machine != nullptr) {
    add_store(machine, store);
    CertCloseStore(machine, 0);
  }
  if (user != nullptr) {
    add_store(user, store);
    CertCloseStore(user, 0);
  }
  return ok_status();
}

}  // namespace kestrum::platform
