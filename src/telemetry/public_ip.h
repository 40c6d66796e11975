// The address under which the machine reaches the internet, as public echo
// services see it. A lookup asks the services in their order until one
// answers with an address; its result, found or not, is kept for a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/tls.h"

namespace kestrum::metrics {

// The product's echo services, in the order they are asked (defined alone in
// its own file, so that a test build can link in loopback services).
std::vector<std::string> public_ip_services();

// An IPv4 address in dotted decimal or an IPv6 address in its standard text
// form, and nothing else.
bool is_ip_address(std::string_view text);

// A longer answer is not an address.
inline constexpr std::size_t kPublicIpBodyLimit = 4096;

struct PublicIpOptions {
  std::vector<std::string> services;
  // Each request as a whole; a time-out moves on to the next service.
  std::chrono::milliseconds request_timeout{10'000};
  std::chrono::milliseconds cache_lifetime{300'000};
  platform::TlsClientOptions tls;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class PublicIpLookup {
 public:
  explicit PublicIpLookup(PublicIpOptions options) : options_(std::move(options)) {}

  // The kept result while it is younger than the cache lifetime, else a new
  // lookup. No lock is held while the services are asked, so two callers may
  // both look up; the later result stays. Never fails and logs nothing.
  boost::asio::awaitable<std::optional<std::string>> get();

 private:
  boost::asio::awaitable<std::optional<std::string>> look_up() const;

  const PublicIpOptions options_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> fetched_at_;
  std::optional<std::string> cached_;
};

}  // namespace kestrum::metrics
