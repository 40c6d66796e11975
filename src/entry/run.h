// The foreground run path and the two loops it keeps running: the console
// reconnect loop (the server session again and again, with a jittered
// exponential pause) and the metrics-log loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/config.h"
#include "platform/error.h"
#include "core/timings.h"

namespace kestrum {

struct AgentState;

// `read`: a default path as it was read once at the start (see
// read_default_config); the run loads that, not the path again.
boost::asio::awaitable<Status> run_agent(std::filesystem::path config_path, std::optional<ConfigRead> read = {});

struct ReconnectOptions {
  Timings timings = default_timings();
  // One server session from connect to close; the WebSocket session when empty.
  std::function<boost::asio::awaitable<Status>(std::shared_ptr<AgentState>)> session;
  // steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  // The wall clock's sub-second part in nanoseconds, the jitter's seed; read
  // from system_clock when empty.
  std::function<std::uint32_t()> subsec_nanos;
};

// Never returns.
boost::asio::awaitable<void> console_reconnect_loop(std::shared_ptr<AgentState> state,
                                                    ReconnectOptions options = {});

// Never returns.
boost::asio::awaitable<void> metrics_log_loop(std::shared_ptr<AgentState> state,
                                              Timings timings = default_timings());

}  // namespace kestrum
