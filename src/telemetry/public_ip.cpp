/*
 * Validates address text and asks the configured echo services for the public address. get holds
 * the mutex only to read or store the kept result and its time. look_up tries the services in
 * order until one's trimmed body passes is_ip_address.
 */
#include "telemetry/public_ip.h"

#include <boost/asio/ip/address_v6.hpp>

#include "http/client.h"

namespace kestrum::metrics {

namespace {

bool is_ipv4(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned value = 0;
    // Reading stops after four digits, so value cannot overflow, and a fourth digit then fails the
    // digits > 3 test.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    // A leading zero is refused: some readers take "010" as octal.
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[i - digits] == '0')) return false;
    // The fourth part must end the text: "1.2.3.4." fails here, and "1.2.3" fails at the dot check
    // below.
    if (++parts == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

bool is_ipv6(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return false;
  // Only the address itself: no zone, no brackets, no blanks.
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
      return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address_v6(std::string(text), ec);
  return !ec;
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // Whitespace at both ends is removed, so an address followed by a newline yields just the
  // address. Blank text gives an empty view, which no check accepts.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

bool is_ip_address(std::string_view text) { return is_ipv4(text) || is_ipv6(text); }

boost::asio::awaitable<std::optional<std::string>> PublicIpLookup::get() {
  // The outer optional says whether the cache was fresh. The inner one is the kept result, which
  // may itself be a cached "not found".
  std::optional<std::optional<std::string>> fresh;
  {
    // The lock is released before any co_await, because the coroutine may resume on another thread
    // and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(mutex_);
    if (fetched_at_ && options_.now() - *fetched_at_ < options_.cache_lifetime) fresh = cached_;
  }
  if (fresh) co_return std::move(*fresh);
  std::optional<std::string> found = co_await look_up();
  {
    std::lock_guard lock(mutex_);
    // The time is taken after the lookup finishes, so the lifetime counts from the answer.
    fetched_at_ = options_.now();
    cached_ = found;
  }
  co_return found;
}

boost::asio::awaitable<std::optional<std::string>> PublicIpLookup::look_up() const {
  for (const std::string& service : options_.services) {
    http::ClientOptions client_options;
    client_options.timeout = options_.request_timeout;
    client_options.tls = options_.tls;
    Result<http::Client> client = http::Client::create(std::move(client_options));
    // Any failure moves on to the next service: client setup, transport, a non-success status, an
    // unreadable body, or a body that is not an address.
    if (!client.ok()) continue;
    http::Request request;
    request.url = service;
    request.body_limit = kPublicIpBodyLimit;
    Result<http::Response> response = co_await client->send(std::move(request));
    if (!response.ok() || !response->is_success()) continue;
    Result<std::string> body = co_await response->text();
    if (!body.ok()) continue;
    const std::string_view text = trimmed(*body);
    if (is_ip_address(text)) co_return std::string(text);
  }
  co_return std::nullopt;
}

}  // namespace kestrum::metrics
