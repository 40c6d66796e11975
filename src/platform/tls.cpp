#include "platform/tls.h"

#include <algorithm>
#include <atomic>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/blocking.h"
#include "platform/tls_roots.h"

namespace kestrum::platform {

namespace ssl = boost::asio::ssl;

namespace {

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::atomic<std::uint64_t> roots_loads{0};

// The SHA-256 digests of the certificates the system never trusts, held by
// the context they were loaded with.
using Distrusted = std::vector<std::string>;

void free_distrusted(void*, void* list, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Distrusted*>(list); }

int distrusted_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_distrusted);
  return index;
}

// Called for every certificate of the chain being verified: one the system
// never trusts fails the whole chain, wherever it sits in it (the peer's
// own, an intermediate, the root).
int refuse_distrusted(int preverify_ok, X509_STORE_CTX* store_context) {
  if (preverify_ok != 1) return preverify_ok;
  auto* connection = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* cert = X509_STORE_CTX_get_current_cert(store_context);
  if (connection == nullptr || cert == nullptr) return 1;
  const auto* list = static_cast<const Distrusted*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(connection), distrusted_index()));
  if (list == nullptr) return 1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &n) != 1) return 0;
  if (std::find(list->begin(), list->end(), std::string_view(reinterpret_cast<const char*>(digest), n)) == list->end())
    return 1;
  X509_STORE_CTX_set_error(store_context, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// The peer's certificates as sent (its own first), in DER.
std::vector<std::string> peer_chain_of(SSL* connection) {
  std::vector<std::string> chain;
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(connection);
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(sk_X509_value(sent, i), &der);
    if (size <= 0) continue;
    chain.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
  }
  return chain;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> make_tls_client_context(const TlsClientOptions& options) {
  roots_loads.fetch_add(1, std::memory_order_relaxed);
  try {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    context->set_verify_mode(ssl::verify_peer);
    X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
    auto distrusted = std::make_unique<Distrusted>();
    if (Status roots = load_system_trust_roots(store, *distrusted); !roots.ok())
      return std::move(roots).error().context("Failed to load the system's trusted root certificates");
    if (!distrusted->empty() &&
        SSL_CTX_set_ex_data(context->native_handle(), distrusted_index(), distrusted.get()) == 1) {
      distrusted.release();
      SSL_CTX_set_verify(context->native_handle(), SSL_VERIFY_PEER, refuse_distrusted);
    }
    for (const std::filesystem::path& file : options.extra_ca_files) {
      boost::system::error_code ec;
      context->load_verify_file(file.string(), ec);
      if (ec) return Error(ec.message()).context("Failed to load CA file " + file.string());
    }
    return context;
  } catch (const std::exception& e) {
    return Error(e.what()).context("Failed to create the TLS context");
  }
}

std::uint64_t tls_roots_loads() { return roots_loads.load(std::memory_order_relaxed); }

std::shared_ptr<TlsClientContext> TlsClientContext::shared(const TlsClientOptions& options) {
  // Never destroyed: connections may still be closing on other threads
  // while the process exits.
  using Contexts = std::vector<std::shared_ptr<TlsClientContext>>;
  static std::mutex& mutex = *new std::mutex;
  static Contexts& contexts = *new Contexts;
  std::lock_guard<std::mutex> hold(mutex);
  const auto found = std::find_if(contexts.begin(), contexts.end(),
                                  [&](const auto& context) { return context->options_ == options; });
  if (found != contexts.end()) return *found;
  contexts.push_back(std::make_shared<TlsClientContext>(options));
  return contexts.back();
}

TlsClientContext::TlsClientContext(TlsClientOptions options) : options_(std::move(options)) {}

std::shared_ptr<ssl::context> TlsClientContext::current_if_fresh() const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!current_) return nullptr;
  if (verification_failed_ && failure_reload_allowed()) return nullptr;
  return current_;
}

boost::asio::awaitable<Result<std::shared_ptr<ssl::context>>> TlsClientContext::acquire() {
  std::shared_ptr<ssl::context> current = current_if_fresh();
  if (current) co_return current;
  // (A named lambda: GCC 12 destroys a temporary inside a co_await
  // expression twice.)
  auto load = [self = shared_from_this()] { return self->load_if_due(); };
  co_return co_await run_blocking(std::move(load));
}

Result<std::shared_ptr<ssl::context>> TlsClientContext::load_if_due() {
  // Callers that found a load due at the same time wait here; the first one
  // loads, the others find its result fresh.
  std::lock_guard<std::mutex> loading(load_mutex_);
  if (auto current = current_if_fresh()) return current;
  std::vector<std::string> peer_chain;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    peer_chain.swap(failed_chain_);
  }
  complete_chain_with_system(peer_chain);
  auto loaded = make_tls_client_context(options_);
  std::lock_guard<std::mutex> hold(mutex_);
  if (verification_failed_) reloaded_after_failure_at_ = std::chrono::steady_clock::now();
  verification_failed_ = false;
  if (loaded.ok()) {
    current_ = std::move(loaded).value();
  } else if (!current_) {
    return std::move(loaded).error();
  }
  // Roots that cannot be read at a reload leave the ones loaded before in use.
  return current_;
}

bool TlsClientContext::handshake_failed(ssl_st* connection) {
  if (SSL_get_verify_result(connection) == X509_V_OK) return false;
  std::vector<std::string> chain = peer_chain_of(connection);
  std::lock_guard<std::mutex> hold(mutex_);
  verification_failed_ = true;
  if (!failure_reload_allowed()) return false;
  failed_chain_ = std::move(chain);
  return true;
}

bool TlsClientContext::failure_reload_allowed() const {
  return !reloaded_after_failure_at_ ||
         std::chrono::steady_clock::now() - *reloaded_after_failure_at_ >= options_.roots_reload_interval;
}

Status prepare_tls_connection(ssl_st* connection, std::string_view host_text) {
  // The C calls below read up to a NUL: a name holding one would be checked
  // and sent as its first part only.
  if (host_text.empty() || host_text.find('\0') != std::string_view::npos)
    return Error("Failed to set the TLS peer host name: invalid host name");
  const std::string host(host_text);
  SSL_set_verify(connection, SSL_VERIFY_PEER, nullptr);
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(connection);
  if (!ec) {
    // An address is matched against the certificate's IP entries and is
    // never sent as a server name.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
      return Error(openssl_error_text()).context("Failed to set the TLS peer address");
    return ok_status();
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1)
    return Error(openssl_error_text()).context("Failed to set the TLS peer host name");
  // Sent only once the same name is the one the certificate must match.
  if (SSL_set_tlsext_host_name(connection, host.c_str()) != 1)
    return Error(openssl_error_text()).context("Failed to set the TLS server name");
  return ok_status();
}

}  // namespace kestrum::platform
