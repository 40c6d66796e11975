#include "platform/tls.h"

#include <algorithm>
#include <atomic>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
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

}  // namespace

Result<std::shared_ptr<ssl::context>> make_tls_client_context(const TlsClientOptions& options) {
  roots_loads.fetch_add(1, std::memory_order_relaxed);
  try {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    context->set_verify_mode(ssl::verify_peer);
    X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
    if (Status roots = load_system_trust_roots(store); !roots.ok())
      return std::move(roots).error().context("Failed to load the system's trusted root certificates");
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
  if (verification_failed_ && std::chrono::steady_clock::now() - loaded_at_ >= options_.roots_reload_interval)
    return nullptr;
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
  auto loaded = make_tls_client_context(options_);
  std::lock_guard<std::mutex> hold(mutex_);
  loaded_at_ = std::chrono::steady_clock::now();
  verification_failed_ = false;
  if (loaded.ok()) {
    current_ = std::move(loaded).value();
  } else if (!current_) {
    return std::move(loaded).error();
  }
  // Roots that cannot be read at a reload leave the ones loaded before in use.
  return current_;
}

void TlsClientContext::handshake_failed(ssl_st* connection) {
  if (SSL_get_verify_result(connection) == X509_V_OK) return;
  std::lock_guard<std::mutex> hold(mutex_);
  verification_failed_ = true;
}

Status prepare_tls_connection(ssl_st* connection, std::string_view host_text) {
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
  if (SSL_set1_host(connection, host.c_str()) != 1)
    return Error(openssl_error_text()).context("Failed to set the TLS peer host name");
  if (SSL_set_tlsext_host_name(connection, host.c_str()) != 1)
    return Error(openssl_error_text()).context("Failed to set the TLS server name");
  return ok_status();
}

}  // namespace kestrum::platform
