// Nothing else may live in this file: a test build of the executable links its
// own definition of default_tray_env() in place of this object file.
#include "platform/paths.h"
#include "watchdog/tray.h"

namespace kestrum::watchdog {

TrayEnv default_tray_env() {
  TrayEnv env;
  env.tray_path = platform::install_dir() / "kestrum-tray.exe";
  env.active_sessions = [] { return platform::active_session_ids(); };
  env.launch = [](const std::filesystem::path& program, std::uint32_t session) {
    return platform::launch_in_session(program, session);
  };
  return env;
}

}  // namespace kestrum::watchdog
