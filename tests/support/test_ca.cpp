/*
 * Generates a throwaway certificate authority and server certificates with OpenSSL. Each OpenSSL
 * object is held in a unique_ptr whose deleter frees it, and check turns any failed step into a
 * runtime_error. make_test_ca self-signs a P-256 CA, exports it as PEM, as DER and as an
 * upper-case SHA-1 hex digest, and writes the PEM into a new temporary folder.
 * make_server_certificate reads the CA back from its PEM strings and signs a leaf for one host.
 * The two shared accessors build their values once per process, on first use.
 */
#include "test_ca.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestrum::test {

namespace {

// The shared CA outlives every test, but its files are written when a test
// first asks for it, and a test may have pointed TMPDIR at a folder of its
// own that goes with it: the folder is the one the process started with.
const std::filesystem::path g_process_temp_dir = std::filesystem::temp_directory_path();

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Pkey new_key() {
  // A null result from EVP_EC_gen means generation failed.
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The length comes back while data points into the BIO's own buffer, which has no terminator. It
  // is copied with that length before the BIO is freed.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM certificate");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
  return bio_text(bio.get());
}

Pkey read_key(const std::string& pem) {
  // The BIO only views pem's bytes, which stay alive for the rest of this function.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "reading the CA key");
  return key;
}

Cert read_cert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "reading the CA certificate");
  return cert;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject give the context that the "hash" and "keyid:always" values read their key
  // identifiers from.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores its own copy of the extension, so the local one is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, std::string_view common_name) {
  // The serial is the pid times 1000 plus a per-process counter starting at 1. For example, pid
  // 4321's third certificate gets 4321003, so separate test processes make different serials.
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  // Version value 2 means an X.509 v3 certificate, which the extensions below need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                   static_cast<long>(::getpid()) * 1000 + serial.fetch_add(1));
  // The certificate is valid from one hour before now, so a small clock difference does not make
  // it not-yet-valid, until one day after now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn(common_name);
  // Length -1 makes OpenSSL measure the string itself; loc -1 appends the entry at the end of the
  // name.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  return cert;
}

bool is_ip_address(std::string_view host) {
  // A colon marks an IPv6 address, and only digits and dots mark IPv4. "localhost" takes the DNS
  // branch.
  return !host.empty() && (host.find(':') != std::string_view::npos ||
                           host.find_first_not_of("0123456789.") == std::string_view::npos);
}

}  // namespace

TestCa make_test_ca(std::string_view name) {
  Pkey key = new_key();
  Cert cert = new_cert(key.get(), name);
  // Issuer equals subject, and the certificate is signed below with its own key, which makes it
  // self-signed.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing the CA");

  TestCa ca;
  ca.cert_pem = cert_pem(cert.get());
  ca.key_pem = key_pem(key.get());
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself; it is released with OPENSSL_free once
  // copied.
  const int der_len = i2d_X509(cert.get(), &der);
  check(der_len > 0, "DER certificate");
  ca.cert_der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(ca.cert_der.data()), ca.cert_der.size(), digest);
  static const char* hex = "0123456789ABCDEF";
  // Each byte becomes two digits, high nibble first: 0x3A gives "3A", so the 20 SHA-1 bytes give
  // 40 characters.
  for (unsigned char b : digest) {
    ca.sha1_hex.push_back(hex[b >> 4]);
    ca.sha1_hex.push_back(hex[b & 15]);
  }

  // The folder is made under the process's starting temporary directory, not the current TMPDIR.
  std::string dir_template = (g_process_temp_dir / "kestrum-ca-XXXXXX").string();
  check(::mkdtemp(dir_template.data()) != nullptr, "temporary folder");
  ca.cert_file = std::filesystem::path(dir_template) / "ca.pem";
  // The temporary ofstream closes at the end of the statement, so the file is complete before the
  // CA is returned.
  std::ofstream(ca.cert_file, std::ios::binary) << ca.cert_pem;
  return ca;
}

ServerCertificate make_server_certificate(const TestCa& ca, std::string_view host) {
  // The CA key and certificate are read back from their PEM text on each call, so a TestCa needs
  // only its strings.
  Pkey ca_key = read_key(ca.key_pem);
  Cert ca_cert = read_cert(ca.cert_pem);
  Pkey key = new_key();
  Cert cert = new_cert(key.get(), host);
  // The issuer name is copied from the CA's subject. keyid:always below takes the CA's subject key
  // identifier, which make_test_ca added.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  const std::string san = (is_ip_address(host) ? "IP:" : "DNS:") + std::string(host);
  add_extension(cert.get(), ca_cert.get(), NID_subject_alt_name, san.c_str());
  add_extension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_extension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signing the server certificate");
  // The certificate field is one PEM text with the leaf first and the CA after it.
  return ServerCertificate{cert_pem(cert.get()) + ca.cert_pem, key_pem(key.get())};
}

const TestCa& shared_test_ca() {
  // A function-local static is built once, on the first call, even if threads race to make it.
  static const TestCa ca = make_test_ca();
  return ca;
}

const ServerCertificate& shared_localhost_certificate() {
  // The certificate is signed by shared_test_ca, so the CA is built first.
  static const ServerCertificate cert = make_server_certificate(shared_test_ca(), "localhost");
  return cert;
}

std::string windows_certificate_blob(const TestCa& ca) {
  // One serialized element: property id 32 (the encoded certificate), the
  // encoding type 1 (X.509 ASN.1), the length, then the bytes; each number
  // 32-bit little-endian.
  std::string blob;
  auto put32 = [&blob](std::uint32_t v) {
    // Low byte first: a DER length of 400 (0x190) is written as 0x90, 0x01, 0x00, 0x00.
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put32(32);
  put32(1);
  put32(static_cast<std::uint32_t>(ca.cert_der.size()));
  blob += ca.cert_der;
  return blob;
}

}  // namespace kestrum::test
