// The tray supervision of kestrum-agent-loopback.exe: Wine lists no user
// session, so the active sessions are the ids in KESTRUM_TEST_TRAY_SESSIONS
// ("1" or "1,2") when it is set, and the system's list otherwise. The tray is
// started in them for real, as in the product. Linked in place of
// src/watchdog/tray_env.cpp; the release executable never reads the variable.
#include <charconv>
#include <string>

#include "platform/env.h"
#include "platform/paths.h"
#include "watchdog/tray.h"

namespace kestrum::watchdog {

namespace {

Result<std::vector<std::uint32_t>> listed_sessions() {
  const std::optional<std::string> listed = platform::get_env("KESTRUM_TEST_TRAY_SESSIONS");
  if (!listed) return platform::active_session_ids();
  std::vector<std::uint32_t> ids;
  const char* p = listed->data();
  const char* end = p + listed->size();
  while (p < end) {
    std::uint32_t id = 0;
    const auto [next, ec] = std::from_chars(p, end, id);
    if (ec != std::errc()) break;
    ids.push_back(id);
    if (next == end || *next != ',') break;
    p = next + 1;
  }
  return ids;
}

}  // namespace

TrayEnv default_tray_env() {
  TrayEnv env;
  env.tray_path = platform::install_dir() / "kestrum-tray.exe";
  env.active_sessions = listed_sessions;
  env.launch = [](const std::filesystem::path& program, std::uint32_t session) {
    return platform::launch_in_session(program, session);
  };
  return env;
}

}  // namespace kestrum::watchdog
