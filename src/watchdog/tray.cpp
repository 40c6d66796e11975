/*
 * One supervision pass over the tray program. The slot stays empty until the tray executable
 * exists on disk. After that, each call forgets records of tray processes that have exited, asks
 * the environment for the active sessions, and launches the tray in each listed session that has
 * no record. The map from session id to process is the only state carried from one pass to the
 * next.
 */
#include "watchdog/tray.h"

#include "core/logging.h"
#include "watchdog/monitor.h"

namespace kestrum::watchdog {

void supervise_tray(std::optional<TraySupervisor>& slot, const TrayEnv& env) {
  if (!slot) {
    std::error_code ec;
    // A filesystem error counts as absence, so the slot stays empty and the next pass checks
    // again.
    if (!std::filesystem::exists(env.tray_path, ec)) return;
    logging::info(kMonitorTarget, "kestrum-tray.exe found, starting tray supervision");
    slot.emplace(TraySupervisor{env.tray_path, {}});
  }
  auto& trays = slot->tray_processes;
  for (auto it = trays.begin(); it != trays.end();) {
    if (it->second->has_exited()) {
      logging::info(kTrayTarget, "Tray process exited in session {}", it->first);
      it = trays.erase(it);
    } else {
      ++it;
    }
  }
  Result<std::vector<std::uint32_t>> sessions = env.active_sessions();
  if (!sessions) {
    logging::error(kMonitorTarget, "Tray launcher scan error: {}", sessions.error().message());
    return;
  }
  for (std::uint32_t id : *sessions) {
    if (trays.count(id)) continue;
    Result<platform::SessionLaunch> launched = env.launch(slot->tray_path, id);
    if (!launched) {
      // A failed launch in session 0 is not logged. It gets no record, so it is tried again on
      // every pass.
      if (id != 0) logging::warn(kTrayTarget, "Tray launch failed for session {}: {}", id, launched.error().message());
      continue;
    }
    if (launched->environment_error)
      logging::warn(kTrayTarget, "CreateEnvironmentBlock failed for session {}: {}", id,
                    Error::from_system(*launched->environment_error).message());
    logging::info(kTrayTarget, "Tray: launched in session {}", id);
    trays[id] = std::move(launched->process);
  }
}

}  // namespace kestrum::watchdog
