// Every timing constant of the agent, with the values the product uses as
// defaults. Code that waits takes its timings from its caller, so that tests
// can run minutes of protocol in milliseconds; release builds never change
// these values.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrum {

using namespace std::chrono_literals;

struct Timings {
  // The agent service's fixed pause between sessions.
  std::chrono::milliseconds service_reconnect_pause = 10s;

  // Both services: how often the shutdown bridge looks for a stop request,
  // and the wait hints of the start-pending and stop-pending reports.
  std::chrono::milliseconds service_shutdown_poll = 100ms;
  std::chrono::milliseconds service_start_wait_hint = 10s;
  std::chrono::milliseconds service_stop_wait_hint = 5s;
  // Both services: how long the stop waits for the blocking jobs of its
  // stopped tasks before it reports stopped without them.
  std::chrono::milliseconds service_job_stop_limit = 10s;
  // Taking the data folder: the pause before looking again at what another
  // take holds for its move; how long a take waits for its turn among takes
  // that start together (it goes on unordered after that), polled at the
  // given period.
  std::chrono::milliseconds data_folder_held_pause = 25ms;
  std::chrono::milliseconds data_folder_turn_limit = 2s;
  std::chrono::milliseconds data_folder_turn_poll = 10ms;
  // Service control from the console: the pause between a start or stop
  // request and reading the state; after a stop that precedes a delete;
  // after the install deleted the old agent service; before uninstall
  // deletes the binary.
  std::chrono::milliseconds service_state_query_pause = 2s;
  std::chrono::milliseconds service_stop_before_delete = 3s;
  std::chrono::milliseconds service_after_delete = 2s;
  std::chrono::milliseconds uninstall_before_binary_delete = 1s;

  // Watchdog monitor: the poll period; the pauses before the restart
  // attempts, 30, 60 and 120 of these steps (logged as seconds); the window in which polls
  // are skipped after a requested restart; the restart's wait for the stop,
  // polled at the given period; the alert's whole request. Suppression
  // requests count their seconds in suppress_unit.
  std::chrono::milliseconds watchdog_poll_interval = 30s;
  std::chrono::milliseconds watchdog_restart_backoff_step = 1s;
  std::chrono::milliseconds watchdog_restart_window = 120s;
  std::chrono::milliseconds watchdog_stop_wait = 15s;
  std::chrono::milliseconds watchdog_stop_poll = 1s;
  std::chrono::milliseconds watchdog_alert_timeout = 30s;
  std::chrono::milliseconds watchdog_suppress_unit = 1s;

  // Server session.
  std::chrono::milliseconds auth_timeout = 10s;
  std::chrono::milliseconds silence_limit = 90s;
  std::chrono::milliseconds heartbeat_interval = 30s;
  std::chrono::milliseconds network_watch_interval = 30s;
  // The check-request poll starts after the delay, then repeats.
  std::chrono::milliseconds checks_poll_delay = 5s;
  std::chrono::milliseconds checks_poll_interval = 120s;
  // The periodic log upload: the first run after the delay, then one period
  // after the end of each run.
  std::chrono::milliseconds log_upload_delay = 60s;
  std::chrono::milliseconds log_upload_interval = 12h;
  // The hourly check whether the user inventory is due.
  std::chrono::milliseconds user_inventory_check_interval = 3600s;
  // The closing handshake after the server's close frame.
  std::chrono::milliseconds websocket_close_timeout = 30s;

  // Enrollment with a site code. The pause after a failed attempt is counted
  // in whole steps (logged as seconds): enroll_backoff_base at first, doubled
  // after each pause, never above enroll_backoff_cap. One attempt may take
  // enroll_request_timeout in all, so a stalled server cannot hold the loop.
  std::chrono::milliseconds enroll_backoff_step = 1s;
  std::chrono::milliseconds enroll_backoff_base = 5s;
  std::chrono::milliseconds enroll_backoff_cap = 300s;
  std::chrono::milliseconds enroll_request_timeout = 30s;
  // The pending install report's upload, as a whole.
  std::chrono::milliseconds install_report_timeout = 20s;

  // Console reconnect back-off. Pauses are drawn in whole steps: up to
  // reconnect_base, doubled after each quick failure, never above
  // reconnect_cap; a session that lasted more whole steps than
  // reconnect_stable_session starts the doubling again.
  std::chrono::milliseconds reconnect_step = 1s;
  std::chrono::milliseconds reconnect_base = 5s;
  std::chrono::milliseconds reconnect_cap = 300s;
  std::chrono::milliseconds reconnect_stable_session = 60s;

  // The metrics-log loop's period is the configured interval_seconds counted
  // in these steps.
  std::chrono::milliseconds metrics_log_step = 1s;

  // Each query of the inventory and of the virtual-machine probe.
  std::chrono::milliseconds inventory_query_timeout = 120s;

  // Monitoring checks: the processor check's sampling interval, the
  // defaults of the port and script time-outs, the bound of one sc.exe run
  // and the pause before a restarted service is looked at again. A ping runs
  // at most a second per echo request plus ping_check_margin.
  std::chrono::milliseconds check_cpu_interval = 1s;
  std::chrono::milliseconds port_check_timeout = 10s;
  std::chrono::seconds script_check_timeout = 90s;
  std::chrono::milliseconds service_query_timeout = 60s;
  std::chrono::milliseconds service_restart_pause = 3s;
  std::chrono::milliseconds ping_check_margin = 60s;

  // Tray pipe: a reply or update that the client does not take within this
  // ends its connection (a tray that stopped reading must not hold its
  // handler for ever).
  std::chrono::milliseconds tray_write_timeout = 10s;
  // The tray pipe's log budget: at most a few lines about unreadable
  // requests, and one about clients beyond the cap, in each such window, so
  // that no client, however often it connects again, fills the disk.
  std::chrono::milliseconds tray_log_window = 60s;
  // Both local pipes (tray and watchdog): the pause after an instance could
  // not be created or waited on, before the next one is tried. No client can
  // end a server; a failing system only slows it to this pace.
  std::chrono::milliseconds local_pipe_retry_pause = 1s;

  // PowerShell runs for the user accounts: the inventory, one action.
  std::chrono::milliseconds user_collection_timeout = 600s;
  std::chrono::milliseconds user_action_timeout = 120s;

  // Metrics: the processor load of a sample is measured over this pause.
  std::chrono::milliseconds metrics_cpu_pause = 200ms;
  // The metrics report's pause is its interval_seconds counted in these
  // steps; whatever interval the server sets, its cycles begin at most once
  // per metrics_min_cycle.
  std::chrono::milliseconds metrics_report_step = 1s;
  std::chrono::milliseconds metrics_min_cycle = 1s;
  // Outside sources of a sample, each bounded: the sensors' WMI query, one
  // public-address request as a whole; a found address is kept this long.
  std::chrono::milliseconds sensor_query_timeout = 30s;
  std::chrono::milliseconds public_ip_request_timeout = 10s;
  std::chrono::milliseconds public_ip_cache_lifetime = 300s;
  // The hardware monitor program: the clean-up of an earlier instance is
  // bounded, and a started one is given time to publish its sensors.
  std::chrono::milliseconds hardware_monitor_cleanup_timeout = 30s;
  std::chrono::milliseconds hardware_monitor_settle = 3s;

  // The watchdog pipe. The client retries a busy pipe after a pause until its
  // open deadline; a reply is awaited for the caller's limit (the default,
  // or a session run's own time-out and the margin); the server waits this
  // long for a request line.
  std::chrono::milliseconds watchdog_open_deadline = 3s;
  std::chrono::milliseconds watchdog_busy_pause = 50ms;
  std::chrono::milliseconds watchdog_reply_timeout = 5s;
  std::chrono::milliseconds watchdog_reply_margin = 30s;
  std::chrono::milliseconds watchdog_request_read_limit = 30s;

  // One run of a system tool the agent runs for itself (sc, reg, schtasks,
  // taskkill) where nothing names its own bound: a tool that hangs, or
  // leaves a process behind, must not hold the install, a service's start or
  // the watchdog's fallback for ever.
  std::chrono::milliseconds system_tool_timeout = 60s;

  // Self-update: the download as a whole, and each schtasks run for the
  // rollback task. The detached command lines wait with ping (a reply a
  // second): the old executables are deleted this long after the process
  // has ended, and the fallback starts the service after this pause.
  std::chrono::milliseconds update_download_timeout = 300s;
  std::chrono::milliseconds rollback_task_command_timeout = 60s;
  std::chrono::milliseconds update_cleanup_delay = 30s;
  std::chrono::milliseconds update_restart_delay = 5s;

  // Script files that a run going on after the agent's end had to leave
  // behind are removed at a later start once they are this old.
  std::chrono::milliseconds stale_script_age = 24h;
};

// `count` steps as a duration of the steady clock: how seconds from the
// configuration or the server become a wait (tests shorten the step). A count
// too large for the clock saturates at its longest duration: a wrapped
// product would turn a wait of ages into a short or negative one.
inline std::chrono::steady_clock::duration steps_to_duration(std::uint64_t count, std::chrono::milliseconds step) {
  using Duration = std::chrono::steady_clock::duration;
  const Duration unit = std::chrono::duration_cast<Duration>(step);
  if (unit <= Duration::zero()) return Duration::zero();
  const auto fitting = static_cast<std::uint64_t>(Duration::max().count() / unit.count());
  if (count > fitting) return Duration::max();
  return unit * static_cast<Duration::rep>(count);
}

// The moment `after` past `from`, or the clock's last moment when that lies
// beyond it.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from,
                                                            std::chrono::steady_clock::duration after) {
  using TimePoint = std::chrono::steady_clock::time_point;
  if (after > std::chrono::steady_clock::duration::zero() && from > TimePoint::max() - after) return TimePoint::max();
  return from + after;
}

// The product's values (a test build of the executable links its own
// definition, see core/timings.cpp).
const Timings& default_timings();

}  // namespace kestrum
