// The scheduled task that restores the previous executable when an update
// does not come up. The updater registers it; the clean-up after the
// server's confirmation and `uninstall` delete it.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/process.h"

namespace kestrum::updater {

inline constexpr std::string_view kRollbackTaskName = "Kestrum-Rollback";

// schtasks /Delete /TN Kestrum-Rollback /F
platform::ProcessSpec rollback_task_delete_spec();

// Runs that and waits for it; whether a task was there is not looked at.
boost::asio::awaitable<void> delete_rollback_task();

}  // namespace kestrum::updater
