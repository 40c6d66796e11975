// Messages to the management server: 21 kinds, each written as the compact
// text of one WebSocket frame by serialize_agent_message.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "protocol/reports.h"
#include "protocol/results.h"
#include "protocol/tunnel.h"
#include "protocol/uuid.h"

namespace kestrum::protocol {

struct AuthPayload {
  std::string api_key;
  std::string device_id;
  std::string hostname;
  std::string os_type;
  std::string os_version;
  std::string agent_version;
  std::string architecture;
  // Each left out when absent: set after a self-update awaiting confirmation.
  std::optional<std::string> previous_version;
  std::optional<Uuid> pending_update_id;
  bool operator==(const AuthPayload&) const = default;
};

struct AgentMessage {
  struct Auth {
    AuthPayload payload;
  };
  struct Metrics {
    MetricsPayload payload;
  };
  struct NetworkState {
    NetworkStatePayload payload;
  };
  struct CommandResult {
    CommandResultPayload payload;
  };
  struct WatchdogEvent {
    WatchdogEventPayload payload;
  };
  struct UpdateResult {
    UpdateResultPayload payload;
  };
  struct Heartbeat {};
  struct LogUpload {
    LogUploadPayload payload;
  };
  struct CommandCancelled {
    Uuid command_id;
  };
  struct TunnelReady {
    std::string session_id;
  };
  struct TunnelData {
    std::string channel_id;
    TunnelDataPayload data;
  };
  struct TunnelError {
    std::string channel_id;
    std::string error;
  };
  struct ScriptResult {
    ScriptResultPayload payload;
  };
  struct RequestChecks {
    Uuid agent_id;
  };
  struct InventoryReport {
    InventoryReportPayload payload;
  };
  struct UserInventoryReport {
    UserInventory payload;
  };
  struct UserActionResult {
    UserActionResultPayload payload;
  };
  struct CheckResult {
    CheckResultPayload payload;
  };
  struct DiscoveryResult {
    DiscoveryResultPayload payload;
  };
  struct DiscoveryComplete {
    DiscoveryCompletePayload payload;
  };
  struct RegistryResult {
    RegistryResultPayload payload;
  };

  using Variant = std::variant<Auth, Metrics, NetworkState, CommandResult, WatchdogEvent, UpdateResult, Heartbeat,
                               LogUpload, CommandCancelled, TunnelReady, TunnelData, TunnelError, ScriptResult,
                               RequestChecks, InventoryReport, UserInventoryReport, UserActionResult, CheckResult,
                               DiscoveryResult, DiscoveryComplete, RegistryResult>;
  Variant value;

  AgentMessage() : value(Heartbeat{}) {}
  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, AgentMessage>)
  AgentMessage(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  // The wire tag ("heartbeat", ...).
  std::string_view tag() const;
};

// One compact JSON object: "type" first, then "payload" (none for the
// heartbeat). No value makes it fail; the Result keeps the caller's error
// path for the day one could.
Result<std::string> serialize_agent_message(const AgentMessage& message);

// A message's text with its largest binary data left out of it, so that
// the data is never held as text: each splice is written, as hex pairs
// (DataText), at its offset of `text`, in order, as the message goes out.
struct SplitText {
  struct Splice {
    std::size_t offset;
    std::shared_ptr<const std::string> bytes;
  };
  std::string text;
  std::vector<Splice> splices;

  // The size of the whole text.
  std::size_t size() const;
  // The whole text, as serialize_agent_message writes it.
  std::string joined() const;
};

// The same text, with every DataText of at least `min_splice_bytes` bytes
// left out of `text`.
Result<SplitText> serialize_agent_message_split(const AgentMessage& message, std::size_t min_splice_bytes);

}  // namespace kestrum::protocol
