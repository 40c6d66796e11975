// Answers to the server's requests, and the watchdog event. Written only;
// every key is always written (absent values as null).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/uuid.h"

namespace kestrum::protocol {

struct CommandResultPayload {
  Uuid command_id;
  std::int32_t exit_code = 0;  // -1 when the command failed to start or finish
  std::string stdout_text;     // "stdout"
  std::string stderr_text;     // "stderr": the output, or the reason of a failure
  std::uint64_t duration_ms = 0;
  bool operator==(const CommandResultPayload&) const = default;
};

struct ScriptResultPayload {
  Uuid run_id;
  std::int32_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  std::uint64_t execution_time_ms = 0;
  bool operator==(const ScriptResultPayload&) const = default;
};

struct UserActionResultPayload {
  Uuid action_id;
  bool success = false;
  std::optional<std::string> message;
  bool operator==(const UserActionResultPayload&) const = default;
};

struct CheckResultPayload {
  Uuid check_id;
  std::string status;  // "passing", "warning", "failing"
  std::optional<double> value;
  std::string more_info;
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
  std::optional<std::int32_t> exit_code;
  bool operator==(const CheckResultPayload&) const = default;
};

struct RegistryKeyEntry {
  std::string name;
  std::string path;
  bool operator==(const RegistryKeyEntry&) const = default;
};

// A value's data as the server reads it: text, or bytes written as
// upper-case hex pairs separated by blanks ("00 1F A0"). Bytes stay bytes
// until they are written: their text is three times their size, and a value
// may be tens of megabytes.
class DataText {
 public:
  DataText() = default;
  DataText(std::string text) : text_(std::move(text)) {}
  DataText(const char* text) : text_(text) {}
  static DataText hex_of(std::string bytes);

  // Null for text.
  const std::shared_ptr<const std::string>& hex_bytes() const { return bytes_; }
  // The text, when it is not bytes.
  const std::string& plain() const { return text_; }
  // The text as it is written.
  std::string text() const;
  friend bool operator==(const DataText& a, const DataText& b) { return a.text() == b.text(); }

 private:
  std::string text_;
  std::shared_ptr<const std::string> bytes_;
};

struct RegistryValueEntry {
  std::string name;
  std::string value_type;  // "REG_SZ", "REG_DWORD", ...
  DataText data_text;
  bool operator==(const RegistryValueEntry&) const = default;
};

struct RegistryResultPayload {
  Uuid operation_id;
  bool success = false;
  // Absent (null) and empty ([]) are different answers.
  std::optional<std::vector<RegistryKeyEntry>> keys;
  std::optional<std::vector<RegistryValueEntry>> values;
  std::optional<RegistryValueEntry> value;
  std::optional<std::string> error;
  bool operator==(const RegistryResultPayload&) const = default;
};

struct DiscoveredDevice {
  std::string ip;
  std::optional<std::string> mac;
  std::optional<std::string> hostname;
  std::vector<std::uint16_t> open_ports;
  std::optional<std::string> os_hint;
  bool operator==(const DiscoveredDevice&) const = default;
};

struct DiscoveryResultPayload {
  Uuid scan_id;
  DiscoveredDevice device;
  bool operator==(const DiscoveryResultPayload&) const = default;
};

struct DiscoveryCompletePayload {
  Uuid scan_id;
  std::int32_t total_found = 0;
  std::uint64_t duration_ms = 0;
  bool operator==(const DiscoveryCompletePayload&) const = default;
};

enum class UpdateStatus { Starting, Downloading, Verifying, Installing, Restarting, Completed, Failed, RolledBack };

struct UpdateResultPayload {
  Uuid update_id;
  UpdateStatus status = UpdateStatus::Starting;
  std::string old_version;
  std::optional<std::string> new_version;
  std::optional<std::string> error;
  bool operator==(const UpdateResultPayload&) const = default;
};

enum class WatchdogEventKind { Stopped, Restarted, RestartFailed, MaxRestartsReached, Recovered };

struct WatchdogEventPayload {
  std::string name;
  WatchdogEventKind event = WatchdogEventKind::Stopped;
  std::optional<std::string> details;
  bool operator==(const WatchdogEventPayload&) const = default;
};

// "starting", ..., "rolled_back".
std::string_view update_status_name(UpdateStatus status);

}  // namespace kestrum::protocol
