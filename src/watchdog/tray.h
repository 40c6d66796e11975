// Tray supervision: after each poll of the monitor, the tray program that
// has ended is forgotten and the tray is started, as the session's user, in
// every active session that has none started by the watchdog.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/error.h"
#include "platform/session_launch.h"

namespace kestrum::watchdog {

inline constexpr std::string_view kTrayTarget = "kestrum_agent::watchdog::wts::imp";

struct TrayEnv {
  std::filesystem::path tray_path;  // the install folder's kestrum-tray.exe
  std::function<Result<std::vector<std::uint32_t>>()> active_sessions;
  std::function<Result<platform::SessionLaunch>(const std::filesystem::path&, std::uint32_t)> launch;
};

TrayEnv default_tray_env();

struct TraySupervisor {
  std::filesystem::path tray_path;
  // Only the monitor's task touches it, one pass at a time.
  std::map<std::uint32_t, std::unique_ptr<platform::SessionProcess>> tray_processes;
};

void supervise_tray(std::optional<TraySupervisor>& slot, const TrayEnv& env);

}  // namespace kestrum::watchdog
