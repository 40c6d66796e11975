// The watchdog alert: when the agent service could not be brought back, the
// watchdog tells the management server itself with one HTTP request.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/client.h"
#include "platform/error.h"

namespace kestrum::watchdog {
template <class T>
using Task = boost::asio::awaitable<T>;
}

namespace kestrum::watchdog {

inline constexpr std::string_view kNoAgentKeyError = "No agent key in registry \u2014 cannot post alert";

// The last 50 lines of the newest "*.log" in the data folder's "logs"
// folder; when that holds none, of the newest daily "agent.log.*" in the data
// folder, since the agent writes its logs there. Only the file's last 256 KiB
// are read, and the agent's own lines go ahead of the watchdog's. Empty when
// nothing can be read; never fails.
std::string read_log_tail(const std::filesystem::path& data_dir);

// The request body: compact JSON with the keys in sorted order.
std::string alert_body(std::uint32_t restart_attempts, const std::string& last_error, const std::string& log_tail);

struct AlertOptions {
  std::string server_url;  // the built-in server's WebSocket address
  std::filesystem::path data_dir;
  std::function<std::optional<std::string>()> agent_key;
  std::chrono::milliseconds timeout{30'000};
  platform::TlsClientOptions tls;
  std::optional<http::ProxySettings> proxies;
};

AlertOptions default_alert_options();

Task<Status> post_watchdog_alert(std::uint32_t restart_attempts, std::string last_error, std::string log_tail,
                                 const AlertOptions& options);

}  // namespace kestrum::watchdog
