// The shared state of a running agent: built once per run, then shared by
// reference count with every task (the reconnect loop and the server session
// with its tasks, the metrics-log loop, the tray pipe server and its clients).
//
// Each lock is taken on its own and released before another is taken; none is
// held across a wait on I/O.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_lock.h"
#include "core/config.h"
#include "core/metrics_source.h"
#include "protocol/config_update.h"
#include "protocol/uuid.h"

namespace kestrum {

// The receiving side of one tray client's connection changes: true when the
// agent has connected and authenticated, false when it no longer is.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  // Never blocks; false once the receiving side has gone.
  virtual bool try_send(bool connected) = 0;
  virtual bool is_closed() const = 0;
};
using StatusSender = std::shared_ptr<StatusSink>;

struct AgentState {
  // Keeps its own deep copy of the configuration.
  AgentState(const AgentConfig& config, std::unique_ptr<MetricsSource> metrics);
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  const AgentConfig config;
  // Guards its own parts; no lock is taken around it.
  const std::unique_ptr<MetricsSource> metrics;

  AsyncRwLock<bool> connected{false};
  AsyncRwLock<std::optional<protocol::Uuid>> agent_id;
  // In the order the clients subscribed.
  AsyncRwLock<std::vector<StatusSender>> status_subscribers;
  // The server's last valid live settings; every section absent at first.
  AsyncRwLock<protocol::ConfigUpdatePayload> server_config;
};

// Sends the value to every subscriber in list order under the write lock;
// subscribers whose client has gone are removed, the rest keep their order.
boost::asio::awaitable<void> notify_status_subscribers(AgentState& state, bool connected);

}  // namespace kestrum
