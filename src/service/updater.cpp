// The update as a whole: settings, download and verification, the order of
// the steps, the update task, and what the next session reads and cleans up.
#include "service/updater.h"

#include <atomic>
#include <mutex>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include <openssl/evp.h>

#include "core/logging.h"
#include "core/server_address.h"
#include "core/version.h"
#include "platform/blocking.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/self_exe.h"
#include "platform/system_error.h"
#include "platform/utf8.h"
#include "protocol/agent_message.h"
#include "protocol/record.h"
#include "session/device_id.h"
#include "session/rollback_task.h"
#include "session/watchdog_pipe.h"


namespace kestrum::updater {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Log target for the update steps in this file.
constexpr std::string_view kTarget = "kestrum_agent::updater";

// Lowers only ASCII letters, so an uppercase expected checksum still matches the lowercase hex
// digest.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Two lowercase digits per byte, high nibble first, so byte 0xAB becomes "ab".
std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Owns an OpenSSL digest context. ok_ turns false at the first failed call and stays false, so
// finish returns nullopt instead of a digest of partial input.
class Sha256 {
 public:
  // EVP_MD_CTX_free accepts a null context, so the destructor needs no check when allocation
  // failed.
  Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  bool ok() const { return ok_; }
  void update(std::string_view bytes) { ok_ = ok_ && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1; }
  std::optional<std::string> finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Finalising fails when any earlier step failed.
    if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &n) != 1) return std::nullopt;
    return hex(digest, n);
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

bool host_matches(std::string_view host, std::string_view entry) {
  // An empty entry matches nothing, so a built-in host that could not be parsed allows nothing.
  if (entry.empty()) return false;
  if (host == entry) return true;
  // Matches only at a label boundary: "dl.example.com" matches "example.com", but "notexample.com"
  // does not, because the character before the suffix must be a dot.
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string host_of(std::string_view host_and_port) {
  // The scheme is added so a bare "host:port" parses; an unparsable value yields an empty host,
  // which host_matches rejects.
  Result<http::Url> url = http::parse_url("https://" + std::string(host_and_port));
  return url.ok() ? url->host : std::string();
}

// One request over the watchdog pipe.
Task<Result<WatchdogAnswer>> ask_watchdog_pipe(WatchdogAsk ask) {
  using watchdog_pipe::WatchdogCommand;
  WatchdogCommand command;
  // A missing update id is sent as a default-constructed Uuid; any other kind asks for a restart
  // of the main service.
  if (ask.kind == WatchdogAsk::Kind::PerformUpdate)
    command.value = WatchdogCommand::PerformUpdate{ask.update_id.value_or(protocol::Uuid{}), std::move(ask.staged_path),
                                                   std::move(ask.target_version)};
  else
    command.value = WatchdogCommand::RestartMainService{ask.update_id};
  const watchdog_pipe::ClientOptions options;
  auto sending = watchdog_pipe::send_watchdog_command(std::move(command), options);
  Result<watchdog_pipe::WatchdogResponse> reply = co_await std::move(sending);
  // A pipe or transport failure comes back as an error; the watchdog's own refusal comes back as
  // an answer with ok false.
  if (!reply.ok()) co_return std::move(reply).error();
  co_return WatchdogAnswer{reply->ok, reply->error};
}

// A staged file while its download runs. It is removed when the download
// does not succeed, also when its task is dropped without finishing (the
// runtime shut down under it), and when the service's stop discards it.
class StagedWrite {
 public:
  // Registering lets stop_updates reach every download in progress through discard_all.
  explicit StagedWrite(fs::path path) : path_(std::move(path)) {
    std::lock_guard hold(registry_mutex());
    registry().push_back(this);
  }
  // The object leaves the registry before it discards, so discard_all can never reach an object
  // that is being destroyed.
  ~StagedWrite() {
    {
      std::lock_guard hold(registry_mutex());
      std::erase(registry(), this);
    }
    // A download that reached finish keeps its file; every other end removes it.
    if (!kept_) discard();
  }
  StagedWrite(const StagedWrite&) = delete;
  StagedWrite& operator=(const StagedWrite&) = delete;

  // After a discard, every step is refused with operation_canceled, so a write racing the
  // service's stop cannot recreate the file.
  std::error_code create() {
    return locked([&] {
      const std::error_code ec = file_->create(path_);
      created_ = !ec;
      return ec;
    });
  }
  std::error_code write(std::string_view bytes) { return locked([&] { return file_->write(bytes); }); }
  // Flushes and closes the file, which then stays.
  std::error_code finish() {
    return locked([&] {
      const std::error_code ec = file_->finish();
      kept_ = !ec;
      return ec;
    });
  }
  // The handle is released before the removal, so the file is no longer held open when it is
  // deleted.
  void discard() {
    std::lock_guard hold(mutex_);
    discarded_ = true;
    file_.reset();
    // A name that was taken before is not ours to remove.
    if (created_) remove_quietly(path_);
  }

  // The registry lock is held while each entry is discarded, so no entry can be destroyed
  // mid-loop. The lock order is always the registry lock first, then the object's own lock.
  static void discard_all() {
    std::lock_guard hold(registry_mutex());
    for (StagedWrite* staged : registry()) staged->discard();
  }

 private:
  template <class F>
  std::error_code locked(F step) {
    std::lock_guard hold(mutex_);
    if (discarded_) return std::make_error_code(std::errc::operation_canceled);
    return step();
  }
  static std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<StagedWrite*>& registry() {
    static std::vector<StagedWrite*> r;
    return r;
  }

  // Fields other than path_ are guarded by mutex_ once the object is shared.
  fs::path path_;
  std::mutex mutex_;
  std::unique_ptr<platform::NewFile> file_ = std::make_unique<platform::NewFile>();
  // Set only by a successful create, so discard never deletes a file this object did not make.
  bool created_ = false;
  bool discarded_ = false;
  // Set only by a successful finish; the destructor then leaves the file in place.
  bool kept_ = false;
};

}  // namespace

// ---------------------------------------------------------------- settings

std::vector<std::string> built_in_download_hosts() {
  // The default server's host and the two hosts fixed at build time.
  return {host_of(server_address::default_server_host()), KESTRUM_UPDATE_DOWNLOAD_HOST,
          KESTRUM_UPDATE_PRIVATE_HOST};
}

UpdaterConfig default_updater_config() {
  UpdaterConfig config;
  // Used only when the running executable's path cannot be found.
  config.binary_path = platform::current_exe_path().value_or(fs::path("C:\\Program Files\\Kestrum\\kestrum-agent.exe"));
  config.data_dir = platform::data_dir();
  config.allowed_hosts = built_in_download_hosts();
  return config;
}

UpdaterHost default_updater_host() {
  // Connects each hook to the real clock, process runner, detached spawn, watchdog pipe and
  // process exit.
  UpdaterHost host;
  host.now = [] { return std::chrono::system_clock::now(); };
  host.local_time = [](std::chrono::system_clock::time_point t) { return local_civil(t); };
  host.run = [](platform::ProcessSpec spec) { return platform::run_process(std::move(spec)); };
  host.spawn = [](platform::ProcessSpec spec) -> Status {
    // The child runs on the blocking executor and is detached at once; nothing waits for it.
    Result<platform::ChildProcess> child = platform::ChildProcess::start(platform::blocking_executor(), std::move(spec));
    if (!child.ok()) return std::move(child).error();
    child->detach();
    return ok_status();
  };
  host.ask_watchdog = [](WatchdogAsk ask) { return ask_watchdog_pipe(std::move(ask)); };
  // std::_Exit skips destructors and exit handlers, so the logs are flushed first.
  host.end_process = [](int code) {
    logging::flush();
    std::_Exit(code);
  };
  host.http.timeout = default_timings().update_download_timeout;
  return host;
}

Task<Result<WatchdogAnswer>> ask_watchdog(const UpdaterHost& host, WatchdogAsk ask) {
  // With no hook set, callers get an error and take their fallback.
  if (!host.ask_watchdog) co_return Error("Watchdog pipe client unavailable");
  // Awaitables are made in a statement of their own: GCC mishandles
  // temporaries with destructors inside a co_await expression.
  auto asked = host.ask_watchdog(std::move(ask));
  co_return co_await std::move(asked);
}

Result<AgentUpdater> new_agent_updater(UpdaterConfig config, UpdaterHost host) {
  // The HTTP client is built from the host's settings, including the download timeout.
  Result<http::Client> client = http::Client::create(host.http);
  if (!client.ok()) return std::move(client).error().context("Failed to create HTTP client");
  return AgentUpdater(std::move(config), std::move(host), std::move(client).value());
}

// ------------------------------------------------ download and verification

Status check_download_target(const http::Url& url, const std::vector<std::string>& hosts) {
  // The host must be present and on the allowed list; this check also runs again for each
  // redirect.
  if (url.host.empty()) return Error("No host in download URL");
  bool allowed = false;
  for (const std::string& entry : hosts)
    if (host_matches(url.host, entry)) {
      allowed = true;
      break;
    }
  if (!allowed) return Error(fmt::format("Download URL host '{}' not in allowed domains", url.host));
  if (url.scheme != "https" && !url.host.starts_with("172.16.") && !url.host.starts_with("192.168."))
    return Error("Download URL must use HTTPS");
  return ok_status();
}

Status validate_download_url(std::string_view url, const std::vector<std::string>& hosts) {
  // A parse failure ending in ": no host" gets the same message as an empty host in
  // check_download_target.
  Result<http::Url> parsed = http::parse_url(url);
  if (!parsed.ok()) {
    if (parsed.error().message().ends_with(": no host")) return Error("No host in download URL");
    return std::move(parsed).error().context("Invalid download URL");
  }
  if (Status checked = check_download_target(*parsed, hosts); !checked.ok()) return checked;
  logging::info(kTarget, "[OK] URL validation passed: {}", url);
  return ok_status();
}

// Streams the body into a staged file in the data directory while hashing it. The size limit is
// enforced three times: by the request's body limit, by a declared Content-Length, and by a
// running count in the sink.
Task<Result<StagedFile>> download_update(const AgentUpdater& updater, std::string_view url_text) {
  const std::string url(url_text);
  const std::vector<std::string> hosts = updater.config().allowed_hosts;
  if (Status valid = validate_download_url(url, hosts); !valid.ok()) co_return std::move(valid).error();

  http::Request request;
  request.url = url;
  request.body_limit = kMaxDownloadBytes;
  // The host list is copied into the check, so every redirect target is held to the same rules.
  request.redirect_check = [hosts](const http::Url& next) { return check_download_target(next, hosts); };
  auto sending = updater.client().send(std::move(request));
  Result<http::Response> sent = co_await std::move(sending);
  if (!sent.ok()) co_return std::move(sent).error().context("HTTP request failed");
  http::Response& response = *sent;
  if (!response.is_success())
    co_return Error(fmt::format("Download failed with status: {}", response.status_text()));
  // Content-Length is only trusted when it parses in full; "123abc" is ignored, and the streaming
  // limit still applies.
  if (auto length = response.header("Content-Length")) {
    std::uint64_t declared = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
    if (ec == std::errc{} && end == length->data() + length->size() && declared > kMaxDownloadBytes)
      co_return Error(fmt::format("Download of {} bytes exceeds the limit of {} bytes", declared, kMaxDownloadBytes));
  }

  StagedFile staged;
  // The random name starts with the staged prefix, so remove_stale_downloads can find it if it is
  // left over.
  staged.path = updater.config().data_dir / (std::string(kStagedPrefix) + new_uuid_v4_text());
  // Kept on the heap, so the failure path can destroy it on the blocking pool.
  auto file = std::make_unique<StagedWrite>(staged.path);
  if (std::error_code ec = co_await platform::run_blocking([&] { return file->create(); }))
    co_return Error::from_system(ec).context("Failed to create temp file");

  Sha256 hash;
  std::optional<Error> write_error;
  const http::Response::BodySink sink = [&](std::string_view piece) -> asio::awaitable<Status> {
    // The check comes before hashing and writing: at L-10 bytes with a 20-byte piece and limit L,
    // the piece is rejected and nothing of it is written.
    if (staged.size + piece.size() > kMaxDownloadBytes)
      co_return Error(fmt::format("Download exceeds the limit of {} bytes", kMaxDownloadBytes));
    hash.update(piece);
    // A write failure is saved on its own, so it is reported as itself and not as a failure to
    // read the body.
    if (std::error_code ec = co_await platform::run_blocking([&] { return file->write(piece); })) {
      write_error = Error::from_system(ec).context("Failed to write to temp file");
      co_return *write_error;
    }
    staged.size += piece.size();
    co_return ok_status();
  };
  const Status read = co_await response.read_body(sink);
  std::optional<Error> failure;
  if (write_error)
    failure = std::move(*write_error);
  else if (!read.ok())
    failure = Error(read.error()).context("Failed to read response body");
  // The file is flushed and kept only when every piece was read and written.
  if (!failure)
    if (std::error_code ec = co_await platform::run_blocking([&] { return file->finish(); }))
      failure = Error::from_system(ec);
  if (!failure) {
    if (std::optional<std::string> digest = hash.finish())
      staged.sha256_hex = std::move(*digest);
    else
      failure = Error("SHA-256 is not available");
  }
  // Both the discard and the destruction do file I/O, so they run on the blocking pool.
  if (failure) {
    co_await platform::run_blocking([&] {
      file->discard();
      file.reset();
    });
    co_return std::move(*failure);
  }
  logging::debug(kTarget, "Downloaded {} bytes to {}", staged.size, platform::path_text(staged.path));
  // On success the StagedWrite was finished, so its destruction here leaves the file in place.
  co_return staged;
}

Status verify_update_checksum(const StagedFile& staged, std::string_view expected) {
  // Only the case is folded; any other difference, such as spaces, fails the comparison.
  const std::string wanted = lower(expected);
  if (wanted != staged.sha256_hex)
    return Error(fmt::format("Checksum mismatch: expected {}, got {}", wanted, staged.sha256_hex));
  return ok_status();
}

// Removes only regular files with the staged prefix. A failure on one entry skips that entry, and
// a failure to move to the next entry ends the scan.
void remove_stale_downloads(const fs::path& dir, std::chrono::milliseconds bound) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!platform::path_text(it->path().filename()).starts_with(kStagedPrefix)) continue;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const fs::file_time_type written = it->last_write_time(entry_ec);
    // A file exactly bound old is kept; with a bound of one hour, a file written two hours ago is
    // removed.
    if (entry_ec || now - written <= bound) continue;
    if (fs::remove(it->path(), entry_ec); !entry_ec)
      logging::info(kTarget, "Removed stale update download {}", platform::path_text(it->path()));
  }
}

namespace {

// The mutex makes stop_updates wait for a swap in progress; the flag then blocks later swaps until
// resume_updates.
std::mutex g_swap_mutex;
bool g_swaps_stopped = false;

}  // namespace

// The work runs with the mutex held, so it cannot overlap stop_updates.
bool run_unless_stopping(const std::function<void()>& work) {
  std::lock_guard hold(g_swap_mutex);
  if (g_swaps_stopped) return false;
  work();
  return true;
}

void stop_updates() {
  {
    std::lock_guard hold(g_swap_mutex);
    g_swaps_stopped = true;
  }
  // Downloads still running are discarded after that, so their writes fail from now on.
  StagedWrite::discard_all();
}

void resume_updates() {
  std::lock_guard hold(g_swap_mutex);
  g_swaps_stopped = false;
}

// ---------------------------------------------------------- the whole order

namespace {

Task<void> offer_swap_to_watchdog(const AgentUpdater& updater, const protocol::UpdatePayload& payload,
                                  const StagedFile& staged, bool& delegated) {
  // Reset first, so every early return leaves it false and perform_update goes on with the
  // self-update.
  delegated = false;
  const UpdaterHost& host = updater.host();
  WatchdogAsk ask;
  ask.kind = WatchdogAsk::Kind::PerformUpdate;
  ask.update_id = payload.update_id;
  ask.staged_path = platform::path_text(staged.path);
  ask.target_version = payload.target_version;
  auto asked = ask_watchdog(host, std::move(ask));
  Result<WatchdogAnswer> answer = co_await std::move(asked);
  if (!answer.ok()) {
    logging::debug(kTarget, "Watchdog PerformUpdate IPC unavailable ({}), proceeding with self-update",
                   answer.error().message());
    co_return;
  }
  if (!answer->ok) {
    logging::debug(kTarget, "Watchdog declined PerformUpdate ({}), proceeding with self-update",
                   answer->error.value_or(""));
    co_return;
  }
  logging::info(kTarget, "Update swap delegated to watchdog");
  co_await platform::run_blocking([&] { remove_quietly(staged.path); });
  delegated = true;
  // delegated is set before the exit, so a host whose end_process returns still lets
  // perform_update stop with success.
  host.end_process(0);
}

}  // namespace

// Runs download, checksum, watchdog offer, backup, pending file, rollback net, swap and restart.
// Each step runs only when the one before it succeeded, and context names the step that failed.
Task<Status> perform_update(const AgentUpdater& updater, const protocol::UpdatePayload& payload,
                            std::string_view running_version) {
  logging::info(kTarget, "Downloading new binary from {}", payload.download_url);
  Result<StagedFile> downloaded = co_await download_update(updater, payload.download_url);
  if (!downloaded.ok()) co_return std::move(downloaded).error().context("Failed to download binary");
  const StagedFile staged = std::move(downloaded).value();

  // Whatever fails from here on, the staged file goes with it.
  Status failed = ok_status();
  // Updated before each step, so the error chain names the step that failed.
  const char* context = "";
  logging::info(kTarget, "Verifying checksum...");
  if (failed = verify_update_checksum(staged, payload.checksum_sha256); !failed.ok()) {
    context = "Checksum verification failed";
  } else {
    logging::info(kTarget, "Checksum verified");
    bool delegated = false;
    co_await offer_swap_to_watchdog(updater, payload, staged, delegated);
    if (delegated) co_return ok_status();

    logging::info(kTarget, "Backing up current binary...");
    context = "Failed to backup current binary";
    failed = co_await backup_current_binary(updater);
    if (failed.ok()) {
      logging::info(kTarget, "Saving pending update info...");
      context = "Failed to save pending update info";
      failed = co_await save_pending_update(updater, payload, running_version);
    }
    if (failed.ok()) {
      logging::info(kTarget, "Creating rollback watchdog...");
      context = "Failed to create rollback watchdog";
      failed = co_await create_rollback_watchdog(updater);
    }
    if (failed.ok()) {
      logging::info(kTarget, "Replacing binary...");
      context = "Failed to replace binary";
      failed = co_await replace_binary(updater, staged.path);
    }
    if (failed.ok()) {
      logging::info(kTarget, "Restarting service...");
      // The restart ends the process through the host; the success below is reached only with a
      // host whose end_process returns.
      co_await restart_after_update(updater);
      co_return ok_status();
    }
  }
  // Every failure after the download reaches this line, so the staged file never outlives a failed
  // update.
  co_await platform::run_blocking([&] { remove_quietly(staged.path); });
  co_return std::move(failed).error().context(context);
}

// ------------------------------------------------------------ the task

namespace {

// Allows one update, or one rollback clean-up, at a time in this process.
std::atomic<bool> g_update_running{false};

}  // namespace

Task<void> run_update_task(protocol::UpdatePayload update, transport::OutboundSender sender, UpdaterConfig config,
                           UpdaterHost host) {
  std::string error;
  // Reports a Failed result with the running version; whether the push succeeds is ignored.
  const auto report = [&]() -> Task<void> {
    logging::error(kTarget, "Update failed: {}", error);
    protocol::UpdateResultPayload result;
    result.update_id = update.update_id;
    result.status = protocol::UpdateStatus::Failed;
    result.old_version = agent_version();
    result.error = error;
    auto pushing = sender.push(protocol::AgentMessage::UpdateResult{std::move(result)});
    (void)co_await std::move(pushing);
  };

  Result<AgentUpdater> updater = new_agent_updater(std::move(config), std::move(host));
  // Failing to build an updater is only logged, and the server gets no result.
  if (!updater.ok()) {
    logging::error(kTarget, "{}", updater.error().message());
    co_return;
  }
  // exchange returns the earlier value: when it is true another update owns the flag, which stays
  // set, and only the report is sent.
  if (g_update_running.exchange(true)) {
    error = "Update already in progress";
    co_await report();
    co_return;
  }
  // Clears the flag on every exit path, including destruction of the coroutine.
  struct Release {
    ~Release() { g_update_running.store(false); }
  } release;

  logging::info(kTarget, "Starting update: {} -> {} (update_id: {})", agent_version(), update.target_version,
                update.update_id.to_string());
  Status outcome = co_await perform_update(*updater, update, agent_version());
  // Success sends no report from here.
  if (outcome.ok()) co_return;
  error = outcome.error().message();
  co_await report();
}

Task<void> run_update_task(protocol::UpdatePayload update, transport::OutboundSender sender) {
  return run_update_task(std::move(update), std::move(sender), default_updater_config(), default_updater_host());
}

// ------------------------------------------------- the next session's part

// Found by argument-dependent look-up, so it lives beside the type.
constexpr auto describe(protocol::Type<PendingUpdateInfo>) {
  using namespace protocol;
  // All three fields are required, so a pending file missing any of them does not load.
  return record<PendingUpdateInfo>("PendingUpdateInfo", req("update_id", &PendingUpdateInfo::update_id),
                                   req("old_version", &PendingUpdateInfo::old_version),
                                   req("target_version", &PendingUpdateInfo::target_version));
}

std::string pending_update_json(const PendingUpdateInfo& info) { return protocol::write_json(info); }

// Returns the record only when the file reads, is valid UTF-8, parses, and names an old version
// other than the one running now.
Task<std::optional<PendingUpdateInfo>> load_pending_update(fs::path data_dir, std::string running_version) {
  std::string text;
  const fs::path path = pending_update_path(data_dir);
  const std::error_code ec = co_await platform::run_blocking([&] { return platform::read_file(path, text); });
  if (ec || !platform::is_valid_utf8(text)) co_return std::nullopt;
  Result<PendingUpdateInfo> info = protocol::read_json<PendingUpdateInfo>(text);
  if (!info.ok()) co_return std::nullopt;
  // For a pending 1.2 -> 1.3: when 1.2 is still running, the swap did not take, and the record is
  // dropped; when 1.3 is running, it is returned.
  if (info->old_version == running_version) {
    logging::warn(kTarget, "Pending update {} -> {} did not apply (still at {}), discarding", info->old_version,
                  info->target_version, running_version);
    co_return std::nullopt;
  }
  co_return std::move(info).value();
}

Task<std::optional<PendingUpdateInfo>> load_pending_update() {
  return load_pending_update(default_updater_config().data_dir, std::string(agent_version()));
}

Task<void> cleanup_rollback_artifacts(const AgentUpdater& updater, protocol::Uuid confirmed) {
  // The update flag is held for the clean-up, so that no update of this
  // process can lay out a new net while this one is taken down.
  if (g_update_running.exchange(true)) {
    logging::info(kTarget, "Rollback clean-up skipped: an update is in progress; the next confirmation does it");
    co_return;
  }
  struct Release {
    ~Release() { g_update_running.store(false); }
  } release;
  std::string text;
  const fs::path pending = pending_update_path(updater.config().data_dir);
  const std::error_code read = co_await platform::run_blocking([&] { return platform::read_file(pending, text); });
  // A read failure or invalid UTF-8 is turned into an error, so it takes the skip path below.
  Result<PendingUpdateInfo> info = !read && platform::is_valid_utf8(text) ? protocol::read_json<PendingUpdateInfo>(text)
                                                                          : Result<PendingUpdateInfo>(Error("unreadable"));
  // The net is taken down only for the update that was confirmed; any other pending id leaves
  // everything in place.
  if (!info.ok() || info->update_id != confirmed) {
    logging::info(kTarget,
                  "Rollback clean-up skipped: the pending update is not {}; the next confirmation does it",
                  confirmed.to_string());
    co_return;
  }
  // The task's removal outcome is ignored; the script and backup are removed regardless.
  auto removal = updater.host().run(rollback_task_delete_spec());
  (void)co_await std::move(removal);
  const fs::path script = updater.config().data_dir / kRollbackScriptName;
  const fs::path backup = update_backup_path(updater.config().data_dir);
  co_await platform::run_blocking([&] { remove_quietly(script); });
  logging::info(kTarget, "Rollback watchdog cancelled");
  co_await platform::run_blocking([&] { remove_quietly(backup); });
  logging::info(kTarget, "Backup file cleaned up");
}

Task<void> cleanup_rollback_artifacts(protocol::Uuid confirmed) {
  // Uses the default config and host, as the service does when it runs.
  Result<AgentUpdater> updater = new_agent_updater(default_updater_config());
  if (!updater.ok()) {
    logging::error(kTarget, "{}", updater.error().message());
    co_return;
  }
  co_await cleanup_rollback_artifacts(*updater, confirmed);
}

}  // namespace kestrum::updater
