// Puts a certificate into the machine's ROOT store, or takes it out, through
// the certificate store functions, for the Wine tests of which roots the
// agent trusts:
//
//   kestrum-cert-store add FILE [--usages OIDS]
//   kestrum-cert-store remove FILE
//
// FILE holds the DER certificate. --usages sets the purposes the store lets
// it serve (its enhanced key usage property): a comma-separated list of
// OIDs, or "none" for an empty one. After an add, the store is opened again
// and the property ids it holds for the certificate are printed, one line:
// "stored: 3 9 ...". Exit code 0 on success.
//
// Wine's certificate store refuses the "disallowed after" date property
// (CERT_DISALLOWED_FILETIME_PROP_ID): setting it fails, and a stored
// certificate that carries it is not read at all.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "%s failed: %lu\n", what, GetLastError());
  return 1;
}

HCERTSTORE open_root() {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  if (list == "none") return out;
  std::size_t start = 0;
  for (std::size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1)
    out.push_back(list.substr(start, comma - start));
  out.push_back(list.substr(start));
  return out;
}

bool set_purposes(PCCERT_CONTEXT cert, const std::string& list) {
  std::vector<std::string> oids = split(list);
  std::vector<LPSTR> pointers;
  for (std::string& oid : oids) pointers.push_back(oid.data());
  CERT_ENHKEY_USAGE usage{static_cast<DWORD>(pointers.size()), pointers.data()};
  DWORD size = 0;
  if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &usage, 0, nullptr, nullptr, &size))
    return false;
  std::vector<BYTE> encoded(size);
  if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &usage, 0, nullptr, encoded.data(), &size))
    return false;
  CRYPT_DATA_BLOB blob{size, encoded.data()};
  return CertSetCertificateContextProperty(cert, CERT_ENHKEY_USAGE_PROP_ID, 0, &blob) != FALSE;
}

PCCERT_CONTEXT find(HCERTSTORE store, const std::vector<BYTE>& der) {
  PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (wanted == nullptr) return nullptr;
  PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
  CertFreeCertificateContext(wanted);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kestrum-cert-store add|remove FILE [options]\n");
    return 2;
  }
  const std::string verb = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<BYTE> der{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (der.empty()) return fail("reading the certificate");
  HCERTSTORE store = open_root();
  if (store == nullptr) return fail("CertOpenStore");

  if (verb == "remove") {
    PCCERT_CONTEXT cert = find(store, der);
    // Deleting frees the context.
    if (cert != nullptr && !CertDeleteCertificateFromStore(cert)) return fail("CertDeleteCertificateFromStore");
    CertCloseStore(store, 0);
    return 0;
  }
  if (verb != "add") return 2;

  PCCERT_CONTEXT cert = nullptr;
  if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                        CERT_STORE_ADD_REPLACE_EXISTING, &cert))
    return fail("CertAddEncodedCertificateToStore");
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option != "--usages") return 2;
    if (!set_purposes(cert, value)) return fail("CertSetCertificateContextProperty");
  }
  CertFreeCertificateContext(cert);
  CertCloseStore(store, 0);

  // What a reader of the store will see.
  store = open_root();
  if (store == nullptr) return fail("CertOpenStore (again)");
  cert = find(store, der);
  if (cert == nullptr) return fail("CertFindCertificateInStore");
  std::string stored = "stored:";
  for (DWORD id = 0; (id = CertEnumCertificateContextProperties(cert, id)) != 0;) stored += " " + std::to_string(id);
  std::printf("%s\n", stored.c_str());
  CertFreeCertificateContext(cert);
  CertCloseStore(store, 0);
  return 0;
}
