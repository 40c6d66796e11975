#include "platform/tls_roots.h"

#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/root_properties.h"
#include "platform/system_error.h"

namespace kestrum::platform {

namespace {

// The machine's store of that name and the caller's view of it (which adds
// the user's own certificates); either may be missing.
struct SystemStores {
  explicit SystemStores(const wchar_t* name)
      : machine(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                              CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG |
                                  CERT_STORE_OPEN_EXISTING_FLAG,
                              name)),
        machine_error(machine == nullptr ? last_system_error() : std::error_code{}),
        user(CertOpenSystemStoreW(0, name)) {}
  ~SystemStores() {
    if (machine != nullptr) CertCloseStore(machine, 0);
    if (user != nullptr) CertCloseStore(user, 0);
  }
  SystemStores(const SystemStores&) = delete;
  SystemStores& operator=(const SystemStores&) = delete;

  template <class Each>
  void for_each(Each each) const {
    for (HCERTSTORE source : {machine, user}) {
      if (source == nullptr) continue;
      PCCERT_CONTEXT cert = nullptr;
      while ((cert = CertEnumCertificatesInStore(source, cert)) != nullptr) each(cert);
    }
  }

  HCERTSTORE machine;
  std::error_code machine_error;
  HCERTSTORE user;
};

enum class Usages { absent, read, unreadable };

// A list of usages as the store keeps it in a property, encoded.
Usages read_usages(PCCERT_CONTEXT cert, DWORD id, std::vector<std::string>& usages) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(cert, id, nullptr, &size)) return Usages::absent;
  std::vector<BYTE> encoded(size);
  if (!CertGetCertificateContextProperty(cert, id, encoded.data(), &size)) return Usages::unreadable;
  DWORD decoded_size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, encoded.data(), size, 0, nullptr, nullptr,
                           &decoded_size))
    return Usages::unreadable;
  std::vector<BYTE> decoded(decoded_size);
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, encoded.data(), size, 0, nullptr,
                           decoded.data(), &decoded_size))
    return Usages::unreadable;
  const auto* list = reinterpret_cast<const CERT_ENHKEY_USAGE*>(decoded.data());
  for (DWORD i = 0; i < list->cUsageIdentifier; ++i) usages.emplace_back(list->rgpszUsageIdentifier[i]);
  return Usages::read;
}

// Windows narrows a root in its store's properties, not in the certificate.
// The certificate's own usage extension is left to OpenSSL, which checks it
// on every certificate of the chain. A property that cannot be read narrows
// the root the most it could.
RootProperties properties_of(PCCERT_CONTEXT cert) {
  RootProperties root;
  std::vector<std::string> purposes;
  if (read_usages(cert, CERT_ENHKEY_USAGE_PROP_ID, purposes) != Usages::absent) root.purposes = std::move(purposes);
  DWORD size = 0;
  if (CertGetCertificateContextProperty(cert, CERT_DISALLOWED_FILETIME_PROP_ID, nullptr, &size)) {
    FILETIME after{};
    if (size == sizeof after &&
        CertGetCertificateContextProperty(cert, CERT_DISALLOWED_FILETIME_PROP_ID, &after, &size)) {
      const std::uint64_t ticks = (static_cast<std::uint64_t>(after.dwHighDateTime) << 32) | after.dwLowDateTime;
      root.disallowed_after = from_filetime(ticks);
    } else {
      root.disallowed_after = std::chrono::sys_seconds::min();
    }
    std::vector<std::string> disallowed;
    if (read_usages(cert, CERT_DISALLOWED_ENHKEY_USAGE_PROP_ID, disallowed) == Usages::read)
      root.disallowed_purposes = std::move(disallowed);
  }
  return root;
}

// Copies every root that may vouch for servers into the OpenSSL store.
// Certificates OpenSSL cannot read, and duplicates, are passed over.
void add_all(const SystemStores& source, X509_STORE* store) {
  const auto now = std::chrono::system_clock::now();
  source.for_each([store, now](PCCERT_CONTEXT cert) {
    if (!vouches_for_servers(properties_of(cert), now)) return;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) return;
    X509_STORE_add_cert(store, x509);
    X509_free(x509);
  });
  ERR_clear_error();
}

}  // namespace

Status load_system_trust_roots(x509_store_st* store, std::vector<std::string>& distrusted) {
  // OpenSSL does not read Windows' certificate stores: the ROOT store is
  // copied into the context's store, with the roots the system installed on
  // demand (AuthRoot), and the Disallowed store becomes a list no chain may
  // contain.
  const SystemStores roots(L"ROOT");
  if (roots.machine == nullptr && roots.user == nullptr)
    return Error(system_error_text(roots.machine_error)).context("Failed to open the ROOT certificate store");
  add_all(roots, store);
  add_all(SystemStores(L"AuthRoot"), store);
  SystemStores(L"Disallowed").for_each([&distrusted](PCCERT_CONTEXT cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(cert->pbCertEncoded, cert->cbCertEncoded, digest, &n, EVP_sha256(), nullptr) == 1)
      distrusted.emplace_back(reinterpret_cast<const char*>(digest), n);
  });
  return ok_status();
}

void complete_chain_with_system(const std::vector<std::string>& peer_chain) {
  if (peer_chain.empty()) return;
  HCERTSTORE sent = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (sent == nullptr) return;
  PCCERT_CONTEXT leaf = nullptr;
  for (std::size_t i = 0; i < peer_chain.size(); ++i)
    CertAddEncodedCertificateToStore(sent, X509_ASN_ENCODING,
                                     reinterpret_cast<const BYTE*>(peer_chain[i].data()),
                                     static_cast<DWORD>(peer_chain[i].size()), CERT_STORE_ADD_ALWAYS,
                                     i == 0 ? &leaf : nullptr);
  if (leaf != nullptr) {
    // Building the chain is what makes Windows look a missing root up
    // (automatic root update); its verdict is OpenSSL's to give again.
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (CertGetCertificateChain(HCCE_LOCAL_MACHINE, leaf, nullptr, sent, &para, 0, nullptr, &chain))
      CertFreeCertificateChain(chain);
    CertFreeCertificateContext(leaf);
  }
  CertCloseStore(sent, 0);
}

}  // namespace kestrum::platform
