// The steps that hand the new executable over: backup, pending-update file,
// rollback safety net, swap, restart.
#include <system_error>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/timings.h"
#include "platform/blocking.h"
#include "platform/file_io.h"
#include "platform/system_error.h"
#include "platform/utf8.h"
#include "platform/system_tools.h"
#include "protocol/server_message.h"
#include "service/replace_executable.h"
#include "service/updater.h"
#include "session/device_id.h"
#include "session/rollback_task.h"

namespace kestrum::updater {

namespace fs = std::filesystem;

namespace {

// Log target shared by every step of the swap.
constexpr std::string_view kTarget = "kestrum_agent::updater";

// ping's first reply comes at once and each further one a second later.
long long ping_count(std::chrono::milliseconds delay) {
  // With a 5000 ms delay this gives 6 pings, spanning 5 seconds; sub-second parts are dropped, so
  // 1500 ms gives 2 pings and only one second.
  return std::chrono::duration_cast<std::chrono::seconds>(delay).count() + 1;
}

// Errors, including an absent file, are ignored.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string doubled_backslashes(std::string_view text) {
  // Writes each backslash twice, so "C:\a" becomes "C:\\a"; used for the paths put into the
  // rollback script's quoted strings.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\\') out += '\\';
  }
  return out;
}

std::string xml_escaped(std::string_view text) {
  // Escapes the five XML-special characters, so paths and arguments can sit inside element text,
  // for example "a&b" becomes "a&amp;b"; all other bytes pass unchanged.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// UTF-16LE with a byte-order mark, as the Task Scheduler writes its own
// definitions; invalid UTF-8 is replaced.
std::string utf16le_with_bom(std::string_view utf8) {
  // The lossy conversion leaves only well-formed UTF-8, so the decoder below can trust each lead
  // byte and the continuation bytes it announces.
  const std::string text = platform::to_utf8_lossy(utf8);
  std::string out = "\xFF\xFE";
  // Writes one 16-bit unit, low byte first.
  const auto unit = [&out](unsigned u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    unsigned cp = b;
    std::size_t n = 1;
    // The lead byte sets the length: E2 82 AC starts with cp 0x2, then becomes 0x82, then 0x20AC,
    // which is one unit.
    if (b >= 0xF0) {
      cp = b & 0x07;
      n = 4;
    } else if (b >= 0xE0) {
      cp = b & 0x0F;
      n = 3;
    } else if (b >= 0xC0) {
      cp = b & 0x1F;
      n = 2;
    }
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    // Code points above 0xFFFF become a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D then
    // 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

CivilTime plus_seconds(const UpdaterHost& host, std::uint64_t seconds) {
  // Both the clock and the local conversion come from the host's hooks, so the result follows
  // whatever clock the host supplies.
  return host.local_time(host.now() + std::chrono::seconds(seconds));
}

// The file as a new one: whatever had the name before is removed first, and
// the creation refuses anything that appears there meanwhile.
std::error_code write_new(const fs::path& path, std::string_view bytes) {
  // Removing first keeps a leftover from an earlier attempt from blocking the create.
  remove_quietly(path);
  return platform::create_new_file(path, bytes);
}

}  // namespace

// The backup of the running executable lives in the data directory, where the rollback script
// copies it back from.
fs::path update_backup_path(const fs::path& dir) { return dir / kBackupFileName; }

fs::path pending_update_path(const fs::path& dir) { return dir / kPendingFileName; }

// "kestrum-agent.exe" becomes "kestrum-agent.old", the name uninstall's clean-up also recognises.
fs::path old_binary_path(const fs::path& binary) {
  fs::path old = binary;
  return old.replace_extension("old");
}

// The extension becomes "old." followed by the zero-padded year, month and day, "T", then hour,
// minute and second, so each second gives a distinct name, and the names sort by time.
fs::path tombstone_path(const fs::path& binary, const CivilTime& t) {
  fs::path old = binary;
  return old.replace_extension(
      fmt::format("old.{:04}{:02}{:02}T{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second));
}

// ------------------------------------------------------- backup and pending

Task<Status> backup_current_binary(const AgentUpdater& updater) {
  // Copied out of the config, because the blocking lambda captures them by reference.
  const fs::path binary = updater.config().binary_path;
  const fs::path dir = updater.config().data_dir;
  const fs::path backup = update_backup_path(dir);
  // A copy cut short by a crash or a full disk must never stand as the
  // backup: the copy is flushed under a name of its own and renamed over it.
  const std::error_code ec = co_await platform::run_blocking([&] {
    std::error_code e;
    // The folder error is ignored; if the folder really cannot be made, the copy fails and reports
    // it.
    fs::create_directories(dir, e);
    const std::optional<service::ReplaceFailure> failed = service::replace_executable({.source = binary, .target = backup});
    return failed ? failed->error : std::error_code{};
  });
  if (ec) co_return Error::from_system(ec).context("Failed to copy binary to backup");
  logging::debug(kTarget, "Backed up to {}", platform::path_text(backup));
  co_return ok_status();
}

Task<Status> save_pending_update(const AgentUpdater& updater, const protocol::UpdatePayload& payload,
                                 std::string_view running_version) {
  // Records the update id, the version now running and the target. After the restart,
  // load_pending_update compares old_version with the version then running, to tell whether the
  // swap took effect.
  const std::string json =
      pending_update_json({payload.update_id, std::string(running_version), payload.target_version});
  const fs::path path = pending_update_path(updater.config().data_dir);
  // A failure returns the bare system error; perform_update adds the step's context.
  if (std::error_code ec = co_await platform::run_blocking([&] { return platform::replace_file(path, json); }))
    co_return Error::from_system(ec);
  co_return ok_status();
}

// ------------------------------------------------------------- rollback net

std::string rollback_script_text(const UpdaterConfig& config) {
  // The generated script sleeps for the timeout, reads the service state from sc.exe query, and
  // when it is not RUNNING and the backup exists, stops the service, copies the backup over the
  // binary and starts it again. It deletes itself in every case. Braces are doubled for fmt, and
  // paths go through doubled_backslashes.
  return fmt::format(
      "\n"
      "# Kestrum Rollback Watchdog\n"
      "# Auto-generated - will be deleted after successful update\n"
      "\n"
      "$Backup = \"{}\"\n"
      "$Binary = \"{}\"\n"
      "$Timeout = {}\n"
      "$ServiceName = \"{}\"\n"
      "\n"
      "Start-Sleep -Seconds $Timeout\n"
      "\n"
      "# Check if agent service is running\n"
      "$svcState = (sc.exe query $ServiceName 2>$null | Select-String \"STATE\") -replace '.*:\\s+\\d+\\s+', ''\n"
      "if (-not $svcState -or $svcState.Trim() -ne 'RUNNING') {{\n"
      "    Write-Host \"Agent not running after update, rolling back...\"\n"
      "    if (Test-Path $Backup) {{\n"
      "        sc.exe stop $ServiceName 2>$null | Out-Null\n"
      "        Start-Sleep -Seconds 2\n"
      "        Copy-Item -Path $Backup -Destination $Binary -Force\n"
      "        sc.exe start $ServiceName | Out-Null\n"
      "        Write-Host \"Rollback completed\"\n"
      "    }} else {{\n"
      "        Write-Host \"No backup file found!\"\n"
      "    }}\n"
      "}}\n"
      "\n"
      "# Clean up\n"
      "Remove-Item -Path $MyInvocation.MyCommand.Path -Force\n",
      doubled_backslashes(platform::path_text(update_backup_path(config.data_dir))),
      doubled_backslashes(platform::path_text(config.binary_path)), config.rollback_timeout_secs, kServiceName);
}

CivilTime rollback_start_time(const UpdaterHost& host, std::uint64_t timeout_secs) {
  // With the clock at 10:00:30 and a timeout of 300, this gives 10:06:30, cut to 10:06:00, which
  // is 330 s ahead. Cutting removes at most 59 s, so the trigger always falls more than the
  // timeout after now. The seconds are zeroed because the XML writes ":00".
  CivilTime start = plus_seconds(host, timeout_secs + 60);
  start.second = 0;
  start.nanos = 0;
  return start;
}

// Only year through minute of s are used; the trigger's seconds are always written as 00.
std::string rollback_task_xml(const fs::path& script, const CivilTime& s) {
  // The start is local time without a zone, as the Task Scheduler reads it
  // whatever the machine's date format.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
      "  <Triggers>\r\n"
      "    <TimeTrigger>\r\n"
      "      <StartBoundary>{:04}-{:02}-{:02}T{:02}:{:02}:00</StartBoundary>\r\n"
      "      <Enabled>true</Enabled>\r\n"
      "    </TimeTrigger>\r\n"
      "  </Triggers>\r\n"
      "  <Principals>\r\n"
      "    <Principal id=\"Author\">\r\n"
      "      <UserId>S-1-5-18</UserId>\r\n"
      "      <RunLevel>HighestAvailable</RunLevel>\r\n"
      "    </Principal>\r\n"
      "  </Principals>\r\n"
      "  <Settings>\r\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
      "    <StartWhenAvailable>true</StartWhenAvailable>\r\n"
      "    <ExecutionTimeLimit>PT1H</ExecutionTimeLimit>\r\n"
      "    <Enabled>true</Enabled>\r\n"
      "  </Settings>\r\n"
      "  <Actions Context=\"Author\">\r\n"
      "    <Exec>\r\n"
      "      <Command>{}</Command>\r\n"
      "      <Arguments>{}</Arguments>\r\n"
      "    </Exec>\r\n"
      "  </Actions>\r\n"
      "</Task>\r\n",
      s.year, s.month, s.day, s.hour, s.minute, xml_escaped(platform::path_text(platform::powershell_path())),
      xml_escaped("-ExecutionPolicy Bypass -File \"" + platform::path_text(script) + "\""));
}

// /F replaces any existing task of the same name, and the timeout bounds how long schtasks may
// run.
platform::ProcessSpec rollback_task_create_spec(const fs::path& xml) {
  platform::ProcessSpec spec;
  spec.program = platform::path_text(platform::system_tool_path("schtasks"));
  spec.args = {"/Create", "/TN", std::string(kRollbackTaskName), "/XML", platform::path_text(xml), "/F"};
  spec.timeout = default_timings().rollback_task_command_timeout;
  return spec;
}

// Both files are written before registration. The XML is removed once schtasks has run, whatever
// the outcome. The script is kept only when the task is registered, because the task runs it.
Task<Status> create_rollback_watchdog(const AgentUpdater& updater) {
  const UpdaterConfig& config = updater.config();
  const fs::path script = config.data_dir / kRollbackScriptName;
  const fs::path xml = config.data_dir / kRollbackXmlName;
  const std::string script_text = rollback_script_text(config);
  const std::string xml_bytes =
      utf16le_with_bom(rollback_task_xml(script, rollback_start_time(updater.host(), config.rollback_timeout_secs)));

  if (std::error_code ec = co_await platform::run_blocking([&] { return write_new(script, script_text); }))
    co_return Error::from_system(ec);
  // Removes the script already written, so a half-built safety net leaves no orphan file.
  if (std::error_code ec = co_await platform::run_blocking([&] { return write_new(xml, xml_bytes); })) {
    co_await platform::run_blocking([&] { remove_quietly(script); });
    co_return Error::from_system(ec);
  }
  // The awaitable is made in its own statement, as in ask_watchdog.
  auto registration = updater.host().run(rollback_task_create_spec(xml));
  const platform::ProcessOutcome outcome = co_await std::move(registration);
  co_await platform::run_blocking([&] { remove_quietly(xml); });
  std::optional<Error> failure;
  // A start failure keeps the process's own start error when there is one. A run that neither
  // started nor exited with code 0, such as one that timed out, counts as refused.
  if (outcome.kind == platform::ProcessOutcome::Kind::failed_to_start)
    failure = outcome.start_error.value_or(Error("schtasks could not be started"));
  else if (outcome.kind != platform::ProcessOutcome::Kind::exited || outcome.exit_code != 0)
    // Without the task there is no safety net: the swap must not happen.
    failure = Error(fmt::format("The Task Scheduler refused the rollback task (exit code {}): {}", outcome.exit_code,
                                platform::output_text(outcome.err.bytes.empty() ? outcome.out.bytes : outcome.err.bytes,
                                                      1024)));
  if (failure) {
    co_await platform::run_blocking([&] { remove_quietly(script); });
    co_return std::move(*failure);
  }
  logging::info(kTarget, "Rollback watchdog scheduled (timeout: {}s)", config.rollback_timeout_secs);
  co_return ok_status();
}

// ------------------------------------------------------------------ the swap

Result<platform::ProcessSpec> old_cleanup_spec(const fs::path& binary_dir) {
  // The folder text is placed directly inside the cmd line below.
  const std::string dir = platform::path_text(binary_dir);
  // cmd expands % and ends a quoted name at a quote even inside quotes: a
  // folder with either cannot be named safely on its command line.
  if (dir.find_first_of("%\"") != std::string::npos)
    return Error(fmt::format("The folder {} cannot be named on a cmd command line", dir));
  platform::ProcessSpec spec;
  spec.program = platform::path_text(platform::system_tool_path("cmd"));
  // /s: cmd drops exactly the outer quotes and runs the rest as written.
  // ping waits without the console that timeout insists on. It is named by
  // its path: cmd would look for a bare name in its current folder first.
  spec.raw_command_line = fmt::format("/d /s /c \"\"%SystemRoot%\\System32\\ping.exe\" -n {} 127.0.0.1 >nul & del /f /q \"{}\\kestrum-agent.old*\"\"",
                                      ping_count(default_timings().update_cleanup_delay), dir);
  // No console window opens for the helper.
  spec.creation_flags = platform::kCreateNoWindow;
  return spec;
}

platform::ProcessSpec fallback_restart_spec() {
  platform::ProcessSpec spec;
  spec.program = platform::path_text(platform::system_tool_path("cmd"));
  // Both ping's output streams are discarded; sc.exe then starts the service by name after the
  // restart delay.
  spec.raw_command_line =
      fmt::format("/d /s /c \"\"%SystemRoot%\\System32\\ping.exe\" -n {} 127.0.0.1 >nul 2>&1 & \"%SystemRoot%\\System32\\sc.exe\" start {}\"",
                  ping_count(default_timings().update_restart_delay), kServiceName);
  // Breakaway lets the helper leave any job this process runs in, so it can outlive the process
  // that is about to end.
  spec.creation_flags = platform::kCreateNoWindow | platform::kCreateBreakawayFromJob;
  return spec;
}

namespace {

// The blocking work cannot log in order with the caller, so it collects its lines here, and
// replace_binary writes them after it returns.
struct SwapOutcome {
  std::optional<Error> error;
  std::vector<std::pair<logging::Level, std::string>> lines;
};

// The whole swap as one piece of blocking work, which the service's stop
// waits for: once started it runs to its end, so the executable's name is
// never left empty.
SwapOutcome swap_files(const fs::path& binary, const fs::path& staged, const CivilTime& now) {
  SwapOutcome out;
  const fs::path old = old_binary_path(binary);
  std::error_code ec;
  // symlink_status makes even a link left at the .old name count as present.
  if (fs::exists(fs::symlink_status(old, ec))) {
    std::error_code removed;
    // If a leftover .old cannot be deleted, it is renamed to a timestamped tombstone. If even that
    // fails, the update stops before the installed executable is touched.
    fs::remove(old, removed);
    if (removed) {
      const fs::path tomb = tombstone_path(binary, now);
      std::error_code moved;
      fs::rename(old, tomb, moved);
      if (moved) {
        out.error = Error::from_system(moved).context("Cannot move locked .old file aside — update blocked");
        return out;
      }
      out.lines.emplace_back(logging::Level::Debug, "Moved locked .old to tombstone " + platform::path_text(tomb));
    }
  }
  // The new executable is flushed beside the installed one before any rename,
  // and a failed step puts the installed one back: the service always has a
  // complete executable under its name.
  const std::optional<service::ReplaceFailure> failed =
      service::replace_executable({.source = staged, .target = binary, .aside = old});
  if (!failed) return out;
  // Only a failed move-aside means the current binary could not be renamed; every other step is
  // reported as a copy failure.
  if (failed->step == service::ReplaceFailure::Step::MoveAside)
    out.error = Error::from_system(failed->error).context("Failed to rename current binary to .old");
  else
    out.error = Error::from_system(failed->error).context("Failed to copy new binary");
  return out;
}

}  // namespace

Task<Status> replace_binary(const AgentUpdater& updater, const fs::path& staged) {
  const UpdaterHost& host = updater.host();
  const fs::path binary = updater.config().binary_path;
  logging::info(kTarget, "Replacing binary on Windows: {}", platform::path_text(binary));
  // The time is taken before the blocking work and used only to name a tombstone.
  const CivilTime now = host.local_time(host.now());
  SwapOutcome swapped = co_await platform::run_blocking([&] {
    SwapOutcome out;
    // run_unless_stopping holds the swap mutex for the whole swap. Once stop_updates has run, no
    // file is touched and the update fails.
    if (!run_unless_stopping([&] { out = swap_files(binary, staged, now); }))
      out.error = Error("The service is stopping");
    return out;
  });
  // The collected lines are written in order, each at the level the swap chose.
  for (const auto& [level, line] : swapped.lines) logging::log(level, kTarget, "{}", line);
  if (swapped.error) co_return std::move(*swapped.error);
  logging::info(kTarget, "Binary replaced successfully");

  // The detached cleanup is best effort: a folder that cmd cannot name, or a spawn that fails, is
  // only logged.
  if (binary.has_parent_path()) {
    Result<platform::ProcessSpec> cleanup = old_cleanup_spec(binary.parent_path());
    Status started = cleanup.ok() ? host.spawn(std::move(cleanup).value()) : Status(std::move(cleanup).error());
    if (started.ok())
      logging::debug(kTarget, "Spawned detached .old cleanup process");
    else
      logging::debug(kTarget, "Could not spawn cleanup process: {}", started.error().message());
  }
  std::error_code removed;
  // Failing to remove the staged file only warns; the update still counts as applied.
  co_await platform::run_blocking([&] { fs::remove(staged, removed); });
  if (removed)
    logging::warn(kTarget, "Failed to clean up temp file {}: {}", platform::path_text(staged),
                  platform::system_error_text(removed));
  co_return ok_status();
}

Task<void> restart_after_update(const AgentUpdater& updater) {
  const UpdaterHost& host = updater.host();
  // The watchdog is asked first; only a refusal or an unreachable pipe leads to the fallback
  // below.
  auto asked = ask_watchdog(host, WatchdogAsk{});
  Result<WatchdogAnswer> answer = co_await std::move(asked);
  if (answer.ok() && answer->ok) {
    logging::info(kTarget, "Service restart delegated to watchdog via IPC");
    // Exiting with 0 leaves the restart to the watchdog, which accepted the request.
    host.end_process(0);
    co_return;
  }
  if (answer.ok())
    logging::warn(kTarget, "Watchdog rejected restart: {} — falling back to detached cmd",
                  protocol::debug_text(answer->error));
  else
    logging::warn(kTarget, "Watchdog pipe unavailable: {} — falling back to detached cmd", answer.error().message());
  // The fallback helper waits the restart delay, then starts the service with sc.exe.
  if (Status started = host.spawn(fallback_restart_spec()); started.ok())
    logging::info(kTarget, "Restart helper spawned via fallback detached cmd");
  else
    logging::error(kTarget, "Failed to spawn restart helper: {} — service will stay stopped",
                   started.error().message());
  // The process exits with 1 whether or not the helper started; if it did not start, the service
  // stays stopped, as the error line says.
  host.end_process(1);
}

}  // namespace kestrum::updater
