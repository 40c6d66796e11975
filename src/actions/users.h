// Local and domain user accounts: the user inventory with its schedule, and
// the user-account actions. Both run PowerShell, whose cmdlets are what the
// server's account model is built on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/reports.h"
#include "protocol/results.h"
#include "protocol/server_message.h"
#include "protocol/value.h"

namespace kestrum::users {

// ------------------------------------------------------------ inventory

// Nothing when the collection failed (the script could not be written,
// started or finished in time, or printed no readable inventory): the
// reason is logged, and an empty list of users is no inventory.
boost::asio::awaitable<std::optional<protocol::UserInventory>> collect_user_inventory(
    std::chrono::milliseconds timeout);

// The inventory from what the collection script printed; nothing after
// logging why it is unreadable.
std::optional<protocol::UserInventory> read_user_inventory(std::string_view output);

// The empty inventory: no users, no groups, joined to nothing.
protocol::UserInventory empty_user_inventory();

// The texts and flags of the script's values: a non-empty string is a text;
// a bool, or "true" in any case, is true.
std::optional<std::string> json_value_string(const std::optional<protocol::Value>& value);
bool json_value_truthy(const protocol::Value& value);
std::vector<protocol::UserGroup> collect_user_groups(const protocol::Value::Array& elements);

// The stamp of the last collection: "last-user-inventory.txt" in the data
// folder, the Unix time in decimal seconds.
std::filesystem::path user_inventory_stamp_path();
// True when the stamp is missing, unreadable, in the future, or at least
// `interval_hours` old.
bool user_inventory_due(std::uint64_t interval_hours);
// Every error is ignored: the next due check then reads the old stamp.
void record_user_inventory_time();

// ------------------------------------------------------------ actions

// Carries out one action; a failed action is success false with a message.
boost::asio::awaitable<protocol::UserActionResultPayload> run_user_action(protocol::UserActionPayload action,
                                                                          std::chrono::milliseconds timeout);

// ------------------------------------------------------------ PowerShell

struct PowerShellFileOutcome {
  struct WriteFailed {
    std::string error;
  };
  struct LaunchFailed {
    std::string error;
  };
  struct TimedOut {};
  struct Completed {
    std::int32_t exit_code;
    std::string stdout_text;  // decoded, trimmed
    std::string stderr_text;
  };
  std::variant<WriteFailed, LaunchFailed, TimedOut, Completed> value;
};

// Writes the script to a file of its own in the system's temporary folder
// (`<prefix><32 hex digits>.ps1`), runs it with System32's powershell.exe
// and the environment entries, and removes it. The time-out ends
// PowerShell's tree.
boost::asio::awaitable<PowerShellFileOutcome> run_powershell_file(
    std::string_view prefix, std::string_view script, std::vector<std::pair<std::string, std::string>> env,
    std::chrono::milliseconds timeout);

}  // namespace kestrum::users
