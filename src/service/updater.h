// The self-updater: downloads a new executable from an allowed address,
// checks its SHA-256, leaves a rollback safety net behind, swaps it in for
// the running one and restarts the service; at the next connection the
// pending update is reported, and the server's confirmation removes the net.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/client.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/timefmt.h"
#include "protocol/server_message.h"
#include "protocol/uuid.h"
#include "session/outbound.h"
#include "session/session_actions.h"

namespace kestrum::updater {

template <class T>
using Task = boost::asio::awaitable<T>;

// A download larger than this is refused: no agent build comes near it, and
// a body without end must not fill the disk.
inline constexpr std::uint64_t kMaxDownloadBytes = 256ull * 1024 * 1024;

inline constexpr std::string_view kServiceName = "KestrumAgent";
inline constexpr std::string_view kBackupFileName = "kestrum-agent.backup";
inline constexpr std::string_view kPendingFileName = "pending-update.json";
inline constexpr std::string_view kRollbackScriptName = "kestrum-rollback.ps1";
inline constexpr std::string_view kRollbackXmlName = "kestrum-rollback.xml";
inline constexpr std::string_view kStagedPrefix = "kestrum-update-";

struct UpdaterConfig {
  std::filesystem::path binary_path;
  std::filesystem::path data_dir;
  std::uint64_t rollback_timeout_secs = 180;
  // Download hosts, in order: the built-in server's host, the product's
  // download host and the private-network entry (empty in release builds;
  // an empty entry matches nothing).
  std::vector<std::string> allowed_hosts;
};

UpdaterConfig default_updater_config();

// The entries of allowed_hosts that this build carries.
std::vector<std::string> built_in_download_hosts();

// What the updater asks of the watchdog service.
struct WatchdogAsk {
  enum class Kind { PerformUpdate, RestartMainService };
  Kind kind = Kind::RestartMainService;
  std::optional<protocol::Uuid> update_id;
  std::string staged_path;
  std::string target_version;
};

struct WatchdogAnswer {
  bool ok = false;
  std::optional<std::string> error;
};

// The updater's reach into the machine; tests replace what they watch.
struct UpdaterHost {
  std::function<std::chrono::system_clock::time_point()> now;
  // The local calendar time of an instant.
  std::function<CivilTime(std::chrono::system_clock::time_point)> local_time;
  // Runs a program and waits for it.
  std::function<Task<platform::ProcessOutcome>(platform::ProcessSpec)> run;
  // Starts a program that outlives the agent; not waited for.
  std::function<Status(platform::ProcessSpec)> spawn;
  // One request over the watchdog pipe; an error when the pipe cannot be
  // used. Empty: no watchdog to ask (the request fails as unavailable).
  std::function<Task<Result<WatchdogAnswer>>(WatchdogAsk)> ask_watchdog;
  // Ends the process with the code, after the log has been written out.
  // Never returns in the product.
  std::function<void(int)> end_process;
  http::ClientOptions http;
};

UpdaterHost default_updater_host();

// The host's watchdog request, or the pipe's unavailability when it has none.
Task<Result<WatchdogAnswer>> ask_watchdog(const UpdaterHost& host, WatchdogAsk ask);

class AgentUpdater {
 public:
  AgentUpdater(UpdaterConfig config, UpdaterHost host, http::Client client)
      : config_(std::move(config)), host_(std::move(host)), client_(std::move(client)) {}
  const UpdaterConfig& config() const { return config_; }
  const UpdaterHost& host() const { return host_; }
  const http::Client& client() const { return client_; }

 private:
  UpdaterConfig config_;
  UpdaterHost host_;
  http::Client client_;
};

// An error only when the HTTP client cannot be made.
Result<AgentUpdater> new_agent_updater(UpdaterConfig config, UpdaterHost host = default_updater_host());

// ----------------------------------------------------------------- steps

// The allow-list and scheme rules; `hosts` in order of preference.
Status validate_download_url(std::string_view url, const std::vector<std::string>& hosts);
Status check_download_target(const http::Url& url, const std::vector<std::string>& hosts);

struct StagedFile {
  std::filesystem::path path;
  std::string sha256_hex;  // of the bytes written, lower case
  std::uint64_t size = 0;
};

// Streams the body into a new staged file in the data folder while hashing
// it; the staged file is gone again after any failure, and when the download
// is abandoned (its task dropped, or stop_updates()).
Task<Result<StagedFile>> download_update(const AgentUpdater& updater, std::string_view url);

// Deletes staged downloads in `dir` last written longer than `bound` ago
// (left by a process that ended in the middle of an update); never fails.
void remove_stale_downloads(const std::filesystem::path& dir, std::chrono::milliseconds bound);

// For the service's stop: waits for a swap in progress to end, lets no new
// swap begin in this process, and removes the staged files of downloads
// still running. Blocks.
void stop_updates();
// Lets swaps begin again after stop_updates() (a service started anew in the
// same process).
void resume_updates();
// Runs the swap's file work while holding stop_updates() back; false, with
// nothing run, once the stop has begun.
bool run_unless_stopping(const std::function<void()>& work);

// Compares the digest with the expected text (letter case aside, nothing
// trimmed).
Status verify_update_checksum(const StagedFile& staged, std::string_view expected);

std::filesystem::path update_backup_path(const std::filesystem::path& dir);
std::filesystem::path pending_update_path(const std::filesystem::path& dir);
// binary_path with the extension "old"; the tombstone with "old.<local time>".
std::filesystem::path old_binary_path(const std::filesystem::path& binary);
std::filesystem::path tombstone_path(const std::filesystem::path& binary, const CivilTime& local);

// The pending-update file's bytes: one compact JSON object.
std::string pending_update_json(const PendingUpdateInfo& info);

Task<Status> backup_current_binary(const AgentUpdater& updater);
Task<Status> save_pending_update(const AgentUpdater& updater, const protocol::UpdatePayload& payload,
                                 std::string_view running_version);
Task<Status> create_rollback_watchdog(const AgentUpdater& updater);
Task<Status> replace_binary(const AgentUpdater& updater, const std::filesystem::path& staged);
// Ends the process (the code by who took the restart over).
Task<void> restart_after_update(const AgentUpdater& updater);

// The rollback script and the task definition, as registered.
std::string rollback_script_text(const UpdaterConfig& config);
std::string rollback_task_xml(const std::filesystem::path& script, const CivilTime& start);
// The task's start: local time now + timeout + 60 s, seconds dropped.
CivilTime rollback_start_time(const UpdaterHost& host, std::uint64_t timeout_secs);
platform::ProcessSpec rollback_task_create_spec(const std::filesystem::path& xml);

// The delayed clean-up of old executables and the fallback restart.
Result<platform::ProcessSpec> old_cleanup_spec(const std::filesystem::path& binary_dir);
platform::ProcessSpec fallback_restart_spec();

// The whole update. Returns only with the error of the step that failed;
// after a swap the process ends in it.
Task<Status> perform_update(const AgentUpdater& updater, const protocol::UpdatePayload& payload,
                            std::string_view running_version);

// ------------------------------------------------------ session and task

// The update recorded in pending-update.json, unless it is the running
// version's own (a rollback happened); nothing on any failure.
Task<std::optional<PendingUpdateInfo>> load_pending_update(std::filesystem::path data_dir, std::string running_version);
Task<std::optional<PendingUpdateInfo>> load_pending_update();

// Removes the rollback task, its script and the backup once the server has
// confirmed the update `confirmed`; never fails. They stay (INFO) while an
// update runs in this process or when the pending-update file names another
// update: they are that update's safety net, and a later confirmation
// removes them.
Task<void> cleanup_rollback_artifacts(const AgentUpdater& updater, protocol::Uuid confirmed);
Task<void> cleanup_rollback_artifacts(protocol::Uuid confirmed);

// Runs one update; reports a failure as one update_result "failed". One
// update at a time in the process.
Task<void> run_update_task(protocol::UpdatePayload update, transport::OutboundSender sender, UpdaterConfig config,
                           UpdaterHost host);
Task<void> run_update_task(protocol::UpdatePayload update, transport::OutboundSender sender);

}  // namespace kestrum::updater
