// A certificate authority made at test time, and server certificates signed
// by it, for TLS tests against the fake management server.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrum::test {

struct TestCa {
  std::string cert_pem;
  std::string cert_der;
  std::string key_pem;
  // The PEM certificate written to a file of its own (for TlsClientOptions).
  std::filesystem::path cert_file;
  // Upper-case hex SHA-1 of the DER certificate: the key name Windows files
  // a certificate under in a registry certificate store.
  std::string sha1_hex;
};

struct ServerCertificate {
  std::string cert_pem;  // the leaf, then the CA
  std::string key_pem;
};

// A fresh CA (EC P-256, valid from an hour ago for a day) with `name` as its
// common name; its PEM file lies in a fresh temporary folder.
TestCa make_test_ca(std::string_view name = "Kestrum Test CA");

// A server certificate for `host` (a DNS name, or an IP address), signed by
// the CA.
ServerCertificate make_server_certificate(const TestCa& ca, std::string_view host = "localhost");

// The process-wide CA and "localhost" certificate most tests share.
const TestCa& shared_test_ca();
const ServerCertificate& shared_localhost_certificate();

// The value "Blob" that Windows keeps for a certificate in a registry
// certificate store: the DER certificate as one serialized element.
std::string windows_certificate_blob(const TestCa& ca);

}  // namespace kestrum::test
