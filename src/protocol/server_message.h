// Messages from the management server: 19 kinds, each read from the text of
// one WebSocket frame by deserialize_server_message, and shown in log lines
// by debug_text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "protocol/tunnel.h"
#include "protocol/uuid.h"
#include "protocol/value.h"

namespace kestrum::protocol {

struct AuthAckPayload {
  bool success = false;
  std::optional<Uuid> agent_id;
  std::optional<std::string> error;
  std::optional<Uuid> update_confirmed;
  bool operator==(const AuthAckPayload&) const = default;
};

enum class CommandContext { System, UserSession };

struct CommandType {
  struct Shell {
    bool operator==(const Shell&) const = default;
  };
  struct PowerShell {
    bool operator==(const PowerShell&) const = default;
  };
  struct Python {
    bool operator==(const Python&) const = default;
  };
  struct Script {
    std::string interpreter;
    bool operator==(const Script&) const = default;
  };
  struct ClaudeTask {
    std::string task;
    std::optional<std::string> working_directory;
    std::optional<std::vector<std::string>> context_files;
    bool operator==(const ClaudeTask&) const = default;
  };
  std::variant<Shell, PowerShell, Python, Script, ClaudeTask> value;
  bool operator==(const CommandType&) const = default;
};

struct CommandPayload {
  Uuid id;
  CommandType command_type;
  std::string command;
  std::optional<std::uint64_t> timeout_seconds;  // none: the runner's default
  bool elevated = false;
  CommandContext context = CommandContext::System;
  bool operator==(const CommandPayload&) const = default;
};

struct UpdatePayload {
  Uuid update_id;
  std::string target_version;
  std::string download_url;
  std::string checksum_sha256;
  bool force = false;
  bool operator==(const UpdatePayload&) const = default;
};

// The alternatives of a variant carry no default member initializers: GCC
// would take them for types without a default constructor inside the
// enclosing struct. Value-initialization gives false and zero.
struct UserActionType {
  struct SetPasswordNeverExpires {
    bool value;
    bool operator==(const SetPasswordNeverExpires&) const = default;
  };
  struct SetEnabled {
    bool value;
    bool operator==(const SetEnabled&) const = default;
  };
  struct CreateLocalUser {
    std::optional<std::string> password_hash;
    bool is_admin;
    bool operator==(const CreateLocalUser&) const = default;
  };
  struct ResetPassword {
    std::string new_password;
    bool operator==(const ResetPassword&) const = default;
  };
  struct AddToGroup {
    bool operator==(const AddToGroup&) const = default;
  };
  struct RemoveFromGroup {
    bool operator==(const RemoveFromGroup&) const = default;
  };
  std::variant<SetPasswordNeverExpires, SetEnabled, CreateLocalUser, ResetPassword, AddToGroup, RemoveFromGroup>
      value;
  bool operator==(const UserActionType&) const = default;
};

struct UserActionPayload {
  Uuid action_id;
  std::string username;
  UserActionType action;
  std::optional<std::string> group_name;  // for the two group actions
  bool operator==(const UserActionPayload&) const = default;
};

struct CheckPayload {
  Uuid check_id;
  std::string check_type;
  std::string name;
  std::optional<double> warning_threshold;
  std::optional<double> error_threshold;
  std::optional<std::string> disk_drive;
  std::optional<std::string> ping_hostname;
  std::optional<std::int32_t> ping_count;
  std::optional<std::string> port_hostname;
  std::optional<std::int32_t> port_number;
  std::optional<std::int32_t> port_timeout_seconds;
  std::optional<std::string> script_body;
  std::optional<std::string> script_shell;
  std::optional<std::vector<std::string>> script_args;
  std::optional<std::int32_t> script_timeout_seconds;
  std::optional<std::vector<std::int32_t>> script_success_return_codes;
  std::optional<std::vector<std::int32_t>> script_warning_return_codes;
  std::optional<std::vector<std::int32_t>> script_info_return_codes;
  std::optional<std::string> service_name;
  std::optional<bool> service_restart_if_stopped;
  std::optional<bool> service_pass_if_not_exist;
  std::optional<std::int32_t> run_interval_seconds;
  bool operator==(const CheckPayload&) const = default;
};

struct DiscoveryScanConfig {
  std::vector<std::string> ip_ranges;
  std::vector<std::string> exclusions;
  std::vector<std::uint16_t> ports;
  std::uint64_t timeout_ms = 0;
  std::uint32_t concurrency = 0;
  bool operator==(const DiscoveryScanConfig&) const = default;
};

struct RegistryOperationPayload {
  Uuid operation_id;
  std::string operation_type;
  std::string path;
  std::optional<std::string> value_name;
  bool operator==(const RegistryOperationPayload&) const = default;
};

struct ServerMessage {
  struct AuthAck {
    AuthAckPayload payload;
  };
  struct Command {
    CommandPayload payload;
  };
  // Held as it came; read as a ConfigUpdatePayload by the dispatcher.
  struct ConfigUpdate {
    Value payload;
  };
  struct Update {
    UpdatePayload payload;
  };
  struct Ack {
    std::optional<std::string> message_id;
  };
  struct Error {
    std::string code;
    std::string message;
  };
  struct RequestLogUpload {};
  struct CancelCommand {
    Uuid command_id;
  };
  struct TunnelOpen {
    std::string session_id;
    Uuid tech_id;
  };
  struct TunnelClose {
    std::string session_id;
  };
  struct TunnelData {
    std::string channel_id;
    TunnelDataPayload data;
  };
  struct RunScript {
    Uuid run_id;
    std::string shell;
    std::string body;
    std::uint64_t timeout_seconds;
    std::vector<std::string> args;
    std::vector<std::string> env_vars;  // "NAME=value"
    bool run_as_user;
  };
  struct RequestInventory {};
  struct RequestUserInventory {};
  struct UserAction {
    UserActionPayload payload;
  };
  struct RunChecks {};
  struct ChecksPayload {
    std::vector<CheckPayload> checks;
  };
  struct DiscoveryScan {
    Uuid scan_id;
    DiscoveryScanConfig config;
  };
  struct RegistryOperation {
    RegistryOperationPayload payload;
  };

  std::variant<AuthAck, Command, ConfigUpdate, Update, Ack, Error, RequestLogUpload, CancelCommand, TunnelOpen,
               TunnelClose, TunnelData, RunScript, RequestInventory, RequestUserInventory, UserAction, RunChecks,
               ChecksPayload, DiscoveryScan, RegistryOperation>
      value;

  // The wire tag ("auth_ack", ...).
  std::string_view tag() const;
};

// Reads one frame's text. The error's message is one text of the reader
// followed by " at line L column C".
Result<ServerMessage> deserialize_server_message(std::string_view text);

// The one-line form for log lines, as in
// AuthAck(AuthAckPayload { success: true, agent_id: None, error: None, update_confirmed: None }).
// Passwords, password hashes and script environment values show as <redacted>.
std::string debug_text(const ServerMessage& message);
// Shell, PowerShell, Script { interpreter: "bash" }, ...
std::string debug_text(const CommandType& type);
std::string_view debug_text(CommandContext context);
std::string debug_text(const UserActionType& action);
std::string debug_text(const TunnelDataPayload& data);
// Some(6f1e3d9a-...) or None: how log lines show an optional id.
std::string debug_text(const std::optional<Uuid>& id);
std::string debug_text(const std::optional<std::string>& text);

}  // namespace kestrum::protocol
