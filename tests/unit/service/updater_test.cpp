// The self-updater against a loopback HTTPS server, in a private folder that
// stands for Program Files, ProgramData and the temporary folder, with the
// clock, the child processes, the watchdog and the process end recorded.
#include "service/updater.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <condition_variable>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fake_server.h"
#include "log_capture.h"
#include "outbound_messages.h"
#include "platform/system_tools.h"
#include "platform/utf8.h"
#include "protocol/agent_message.h"
#include "session/identity_fixtures.h"
#include "session/rollback_task.h"
#include "temp_dir.h"
#include "test_ca.h"

namespace kestrum::updater {
namespace {

// The system's own tools are run by their full path, never by a search.
std::string system_tool(std::string_view name) { return platform::path_text(platform::system_tool_path(name)); }

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

// Logger target of the updater; tests compare only its lines.
constexpr std::string_view kUpdater = "kestrum_agent::updater";
// The new build's bytes and their SHA-256.
constexpr std::string_view kNewBytes = "abc";
constexpr std::string_view kNewSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kOldBytes = "old build";
// The same id appears in payloads and pending files, and it is the confirmation handed to the
// clean-up.
const char* const kUpdateId = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

std::string read(const fs::path& p) { return test::slurp(p); }

void write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Sorted so that comparisons do not depend on the order in which the directory lists its entries.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Staged downloads and rollback files in the folder.
std::vector<std::string> update_files_in(const fs::path& dir) {
  // Only the updater's own leftovers are listed: the "kestrum-rollback" prefix takes both the
  // script and the task definition, while the backup and the pending file are not counted.
  std::vector<std::string> out;
  for (const std::string& name : names_in(dir))
    if (name.starts_with("kestrum-update-") || name.starts_with("kestrum-rollback")) out.push_back(name);
  return out;
}

// 2026-12-13 23:57:30 (the local time is taken as UTC here).
std::chrono::system_clock::time_point late_evening() {
  // Fixed in the host so that the rollback start time and the clock suffix given to a busy old
  // executable come out the same on every run.
  return std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} + 23h + 57min + 30s;
}

// Shared by the host's callbacks, which may run on other threads than the test, so each access
// takes mutex.
struct Recorder {
  std::mutex mutex;
  std::vector<platform::ProcessSpec> runs;
  std::vector<platform::ProcessSpec> spawns;
  std::vector<WatchdogAsk> asks;
  std::vector<int> exits;
  // Exit code that record_run reports for every process it is asked to run.
  int schtasks_exit = 0;
  std::optional<WatchdogAnswer> restart_answer;  // none: the pipe cannot be opened
};

// PerformUpdate is always declined, so perform_update goes on with its own swap; a
// RestartMainService ask gets restart_answer or, when that is empty, an error as if the watchdog
// pipe did not exist. The lock is dropped before either co_return.
Task<Result<WatchdogAnswer>> record_ask(Recorder* rec, WatchdogAsk ask) {
  std::optional<WatchdogAnswer> answer;
  {
    std::lock_guard lock(rec->mutex);
    rec->asks.push_back(ask);
    if (ask.kind == WatchdogAsk::Kind::PerformUpdate)
      answer = WatchdogAnswer{false, "not implemented"};
    else
      answer = rec->restart_answer;
  }
  if (!answer) co_return Error("Failed to open watchdog pipe: The system cannot find the file specified. (os error 2)");
  co_return *answer;
}

class Updater;
// Declared ahead because host() hands it out, while its body needs the complete fixture.
Task<platform::ProcessOutcome> record_run(Updater* self, platform::ProcessSpec spec);

class Updater : public ::testing::Test {
 protected:
  // Each test starts with the three folders, the old build under the binary's name, and a server
  // that answers /agent.exe with the new bytes.
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(data());
    fs::create_directories(tmp());
    write(binary(), kOldBytes);
    server.on_http("GET", "/agent.exe", [](const test::HttpRequest&) {
      return test::HttpResponse{200, std::string(kNewBytes), "application/octet-stream"};
    });
  }

  fs::path bin() const { return dir.path() / "Program Files" / "Kestrum"; }
  fs::path binary() const { return bin() / "kestrum-agent.exe"; }
  fs::path data() const { return dir.path() / "ProgramData" / "Kestrum"; }
  fs::path tmp() const { return dir.path() / "Temp"; }

  UpdaterConfig config() const {
    UpdaterConfig c;
    c.binary_path = binary();
    c.data_dir = data();
    c.allowed_hosts = {"localhost"};
    return c;
  }

  // Every effect the updater has outside its folders goes through these callbacks: the clock is
  // fixed, runs, spawns, watchdog asks and process ends are recorded, and the test CA is trusted
  // so the loopback TLS server is accepted.
  UpdaterHost host() {
    UpdaterHost h;
    h.now = [] { return late_evening(); };
    h.local_time = [](std::chrono::system_clock::time_point t) { return to_civil(t); };
    h.run = [this](platform::ProcessSpec spec) { return record_run(this, std::move(spec)); };
    h.spawn = [this](platform::ProcessSpec spec) -> Status {
      std::lock_guard lock(rec.mutex);
      rec.spawns.push_back(std::move(spec));
      return ok_status();
    };
    h.ask_watchdog = [this](WatchdogAsk ask) { return record_ask(&rec, std::move(ask)); };
    h.end_process = [this](int code) {
      std::lock_guard lock(rec.mutex);
      rec.exits.push_back(code);
    };
    h.http.tls.extra_ca_files = {test::shared_test_ca().cert_file};
    h.http.timeout = 10s;
    return h;
  }

  AgentUpdater updater() { return new_agent_updater(config(), host()).value(); }

  protocol::UpdatePayload payload(std::string path = "/agent.exe", std::string sha = std::string(kNewSha)) const {
    protocol::UpdatePayload p;
    p.update_id = protocol::Uuid::parse(kUpdateId).value();
    p.target_version = "0.6.28";
    // The URL points at the loopback server under path, so any handler registered for that path
    // serves it.
    p.download_url = server.http_base() + path;
    p.checksum_sha256 = std::move(sha);
    return p;
  }

  // Runs a whole update as if the running build were 0.6.27; the result and pending-file checks
  // depend on that version.
  Status perform(const protocol::UpdatePayload& p) {
    AgentUpdater u = updater();
    return test::run_async(
        [](const AgentUpdater& u, protocol::UpdatePayload p) -> Task<Status> {
          co_return co_await perform_update(u, p, "0.6.27");
        }(u, p));
  }

  friend Task<platform::ProcessOutcome> record_run(Updater* self, platform::ProcessSpec spec);
  test::TempDir dir;
  test::FakeServer server{{.tls = true}};
  Recorder rec;
  std::string registered_xml;
};

// Every run exits normally with rec.schtasks_exit. A fourth argument "/XML" names the task
// definition, which is read now because the updater removes it afterwards, so registered_xml keeps
// what schtasks would have loaded.
Task<platform::ProcessOutcome> record_run(Updater* self, platform::ProcessSpec spec) {
  platform::ProcessOutcome out;
  out.kind = platform::ProcessOutcome::Kind::exited;
  {
    std::lock_guard lock(self->rec.mutex);
    out.exit_code = self->rec.schtasks_exit;
    // The definition is read while it exists, as schtasks reads it.
    if (spec.args.size() > 4 && spec.args[3] == "/XML") self->registered_xml = read(spec.args[4]);
    self->rec.runs.push_back(std::move(spec));
  }
  co_return out;
}

// ------------------------------------------------------------ address rules

TEST(UpdateUrl, AllowListAndSchemeRules) {
  const std::vector<std::string> hosts = {"rmm.kestrum.example", "downloads.kestrum.example", "172.16.0.10"};
  struct Case {
    const char* url;
    const char* error;  // nullptr: allowed
  } cases[] = {
      {"https://downloads.kestrum.example/agent.exe", nullptr},
      {"https://rmm.kestrum.example:8443/a", nullptr},
      {"https://cdn.downloads.kestrum.example/a", nullptr},
      {"https://DOWNLOADS.Kestrum.example/a", nullptr},
      {"https://evildownloads.kestrum.example/a", "Download URL host 'evildownloads.kestrum.example' not in allowed domains"},
      {"https://downloads.kestrum.example.evil.test/a", "Download URL host 'downloads.kestrum.example.evil.test' not in allowed domains"},
      {"http://172.16.0.10/agent.exe", nullptr},
      {"http://downloads.kestrum.example/a", "Download URL must use HTTPS"},
      {"ftp://downloads.kestrum.example/a", "Download URL must use HTTPS"},
      {"http://192.168.1.5/a", "Download URL host '192.168.1.5' not in allowed domains"},
      {"http://172.16.0.100/a", "Download URL host '172.16.0.100' not in allowed domains"},
      {"not a url", "Invalid download URL"},
      {"file:///C:/agent.exe", "No host in download URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The error is checked by its outermost message alone, not the whole chain.
    const Status s = validate_download_url(c.url, hosts);
    if (c.error == nullptr)
      EXPECT_TRUE(s.ok()) << s.error().report();
    else
      EXPECT_EQ(s.ok() ? "" : s.error().message(), c.error);
  }
}

TEST(UpdateUrl, AnEmptyEntryMatchesNothing) {
  // With only an empty entry nothing matches: not a name ending in a dot, not a single letter, not
  // a lone dot.
  for (const char* url : {"https://example./a", "https://x/a", "https://./a"}) {
    SCOPED_TRACE(url);
    const Status s = validate_download_url(url, {""});
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().message().ends_with("not in allowed domains")) << s.error().message();
  }
}

TEST(UpdateUrl, BuiltInHostsAreTheServerTheDownloadHostAndTheBuildsPrivateEntry) {
  // Order matters: the server's host, the download host, then the build's private entry, each from
  // a build-time definition.
  const std::vector<std::string> hosts = built_in_download_hosts();
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0], KESTRUM_DEFAULT_SERVER_HOST);
  EXPECT_EQ(hosts[1], KESTRUM_UPDATE_DOWNLOAD_HOST);
  EXPECT_EQ(hosts[2], KESTRUM_UPDATE_PRIVATE_HOST);
}

TEST(UpdateChecksum, LetterCaseCountsBlanksDoNot) {
  // Only sha256_hex is set, and the matching cases pass with that alone.
  StagedFile staged;
  staged.sha256_hex = std::string(kNewSha);
  std::string upper(kNewSha);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string expected;
    bool ok;
  } cases[] = {{std::string(kNewSha), true}, {upper, true}, {" " + std::string(kNewSha), false},
               {std::string(kNewSha) + " ", false}, {std::string(64, '0'), false}, {"", false}};
  // Upper-case hex matches; a leading or trailing blank, a wrong digest or an empty expectation
  // all fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const Status s = verify_update_checksum(staged, c.expected);
    EXPECT_EQ(s.ok(), c.ok);
  }
  // The message lowers the expected text: "ABC" is reported as "expected abc", followed by the
  // computed digest.
  const std::string upper_wrong = "ABC";
  EXPECT_EQ(verify_update_checksum(staged, upper_wrong).error().message(),
            "Checksum mismatch: expected abc, got " + std::string(kNewSha));
}

// ---------------------------------------------------------------- download

TEST_F(Updater, DownloadFollowsOnlyAllowedRedirectsAndLeavesNoStagedFileBehind) {
  const std::string base = server.http_base();
  const std::string port = std::to_string(server.port());
  const auto redirect = [](std::string to) {
    return [to](const test::HttpRequest&) {
      test::HttpResponse r{302, "", "text/plain"};
      r.headers = {{"Location", to}};
      return r;
    };
  };
  server.on_http("GET", "/hop", redirect("/agent.exe"));
  server.on_http("GET", "/away", redirect("https://127.0.0.1:" + port + "/agent.exe"));
  server.on_http("GET", "/plain", redirect("http://localhost:" + port + "/agent.exe"));
  // An empty body is a valid download of zero bytes.
  server.on_http("GET", "/empty", [](const test::HttpRequest&) { return test::HttpResponse{200, "", "text/plain"}; });

  struct Case {
    const char* path;
    std::string bytes;  // of the staged file when it succeeds
    std::vector<std::string> chain;  // the error chain when it fails
  } cases[] = {
      {"/agent.exe", std::string(kNewBytes), {}},
      {"/hop", std::string(kNewBytes), {}},
      {"/empty", "", {}},
      {"/missing", "", {"Download failed with status: 404 Not Found"}},
      {"/away",
       "",
       {"HTTP request failed", "Redirect to https://127.0.0.1:" + port + "/agent.exe refused",
        "Download URL host '127.0.0.1' not in allowed domains"}},
      {"/plain",
       "",
       {"HTTP request failed", "Redirect to http://localhost:" + port + "/agent.exe refused",
        "Download URL must use HTTPS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    AgentUpdater u = updater();
    // Counting requests before the call proves that a refused hop never reaches the server: the
    // only new request is the first one.
    const std::size_t before = server.http_requests().size();
    Result<StagedFile> staged = test::run_async(download_update(u, base + c.path));
    if (c.chain.empty()) {
      ASSERT_TRUE(staged.ok()) << staged.error().report();
      EXPECT_EQ(read(staged->path), c.bytes);
      EXPECT_EQ(staged->size, c.bytes.size());
      EXPECT_TRUE(staged->path.filename().string().starts_with("kestrum-update-"));
      // The 15 characters of "kestrum-update-" followed by a 36-character UUID text.
      EXPECT_EQ(staged->path.filename().string().size(), 15u + 36u);
      // Removed here so the check below finds the data folder empty after successes as well as
      // failures.
      fs::remove(staged->path);
    } else {
      ASSERT_FALSE(staged.ok());
      EXPECT_EQ(staged.error().chain(), c.chain);
      EXPECT_EQ(server.http_requests().size(), before + 1) << "a refused hop is never requested";
    }
    // Downloads are staged in the data folder, and a failed download leaves nothing there.
    EXPECT_TRUE(names_in(data()).empty());
  }
}

// A download server that sends the head and the first part of a long body,
// then holds the connection until it is let go.
class TricklingServer {
 public:
  // Serves one connection on a free loopback port: it completes the TLS handshake, reads the
  // request up to its blank line, sends a head promising 10,000,000 bytes with only 1 MiB of body,
  // then blocks until release() so the download stays in progress.
  TricklingServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    const test::ServerCertificate& cert = test::shared_localhost_certificate();
    tls_.use_certificate_chain(boost::asio::buffer(cert.cert_pem));
    tls_.use_private_key(boost::asio::buffer(cert.key_pem), boost::asio::ssl::context::pem);
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io_, tls_);
      acceptor_.accept(stream.next_layer(), ec);
      if (!ec) stream.handshake(boost::asio::ssl::stream_base::server, ec);
      std::string request;
      char c = 0;
      // One byte at a time, so the loop can stop as soon as the request ends with the blank line.
      while (!ec && !request.ends_with("\r\n\r\n") && boost::asio::read(stream, boost::asio::buffer(&c, 1), ec) == 1)
        request.push_back(c);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n";
      if (!ec) boost::asio::write(stream, boost::asio::buffer(head + std::string(1024 * 1024, 'x')), ec);
      std::unique_lock hold(mutex_);
      // If accept or the handshake failed, the thread still waits here, so release() is needed
      // before any join.
      released_.wait(hold, [this] { return released; });
    });
  }
  // Releasing before the join keeps the destructor from waiting on a thread that is waiting for
  // it.
  ~TricklingServer() {
    release();
    thread_.join();
  }
  // Uses the name localhost, the only host the fixture's config allows.
  std::string url() const { return "https://localhost:" + std::to_string(acceptor_.local_endpoint().port()) + "/agent.exe"; }
  void release() {
    std::lock_guard hold(mutex_);
    released = true;
    released_.notify_all();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool released = false;
  std::thread thread_;
};

// A stop during a download must delete the partial file before stop_updates returns, make the
// download fail, and refuse any swap until resume_updates.
TEST_F(Updater, TheServicesStopRemovesTheFileOfADownloadItCutsOffAndBeginsNoSwap) {
  TricklingServer trickle;
  AgentUpdater u = updater();
  std::optional<Result<StagedFile>> outcome;
  std::atomic<bool> finished{false};
  std::thread download([&] {
    outcome = test::run_async(download_update(u, trickle.url()));
    finished = true;
  });
  // Waits up to 30 s for the staged file to hold bytes, which shows the body has begun to arrive.
  const auto until = std::chrono::steady_clock::now() + 30s;
  const auto staged_bytes = [&]() -> std::uintmax_t {
    for (const std::string& name : update_files_in(data())) {
      std::error_code ec;
      const auto size = fs::file_size(data() / name, ec);
      if (!ec) return size;
    }
    return 0;
  };
  while (staged_bytes() == 0 && !finished && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  const bool under_way = staged_bytes() > 0;
  // Both threads are ended before a failing ASSERT returns, since destroying a joinable
  // std::thread ends the program.
  if (!under_way) {
    trickle.release();
    download.join();
  }
  ASSERT_TRUE(under_way) << (outcome && !outcome->ok() ? outcome->error().report() : std::string("no outcome"));

  // Checked straight after the call, while the server still holds the connection open.
  stop_updates();
  EXPECT_TRUE(update_files_in(data()).empty()) << "gone as soon as the stop returns";
  trickle.release();
  download.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->ok());
  EXPECT_TRUE(update_files_in(data()).empty());

  // A swap asked for after the stop leaves the installed executable alone.
  write(tmp() / "kestrum-update-x", kNewBytes);
  const Status swapped = test::run_async(replace_binary(u, tmp() / "kestrum-update-x"));
  // Resumed before the assertions, so an early return cannot leave updates stopped for the tests
  // that follow.
  resume_updates();
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error().message(), "The service is stopping");
  EXPECT_EQ(read(binary()), kOldBytes);
}

TEST_F(Updater, StaleDownloadsAreRemovedAndNothingElse) {
  // Writes a file and moves its modification time back by old.
  const auto age = [&](const std::string& name, std::chrono::seconds old) {
    write(data() / name, "x");
    fs::last_write_time(data() / name, fs::file_time_type::clock::now() - old);
  };
  age("kestrum-update-old", 301s);
  age("kestrum-update-recent", 30s);
  age("kestrum-agent.backup", 3000s);
  age("pending-update.json", 3000s);
  fs::create_directories(data() / "kestrum-update-folder");
  // With a 300 s limit only "kestrum-update-old", at 301 s, goes; the recent download, files with
  // other names however old, and a folder with the prefix all stay.
  remove_stale_downloads(data(), 300s);
  EXPECT_EQ(names_in(data()), (std::vector<std::string>{"kestrum-agent.backup", "kestrum-update-folder",
                                                        "kestrum-update-recent", "pending-update.json"}));
}

// ------------------------------------------------------------- whole runs

TEST_F(Updater, ASuccessfulUpdateSwapsLeavesTheNetAndRestartsThroughTheFallback) {
  // A leftover .old from an earlier update is overwritten by the current build during the swap.
  write(bin() / "kestrum-agent.old", "older build");
  test::LogCapture log;
  const Status s = perform(payload());
  ASSERT_TRUE(s.ok()) << s.error().report();
  log.finish();

  // After success: the new build is under the name, the previous one is both .old and the backup
  // in the data folder, and the pending file holds the id and both versions.
  EXPECT_EQ(read(binary()), kNewBytes);
  EXPECT_EQ(read(bin() / "kestrum-agent.old"), kOldBytes);
  EXPECT_EQ(read(data() / "kestrum-agent.backup"), kOldBytes);
  EXPECT_EQ(read(data() / "pending-update.json"),
            R"({"update_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","old_version":"0.6.27","target_version":"0.6.28"})");
  EXPECT_EQ(names_in(data()),
            (std::vector<std::string>{"kestrum-agent.backup", "kestrum-rollback.ps1", "pending-update.json"}))
      << "staged file and XML are gone";
  EXPECT_TRUE(names_in(tmp()).empty()) << "nothing goes to the shared temporary folder";

  // schtasks, by its full path, is the only process run; it creates the rollback task from the XML
  // in the data folder.
  ASSERT_EQ(rec.runs.size(), 1u);
  EXPECT_EQ(rec.runs[0].program, system_tool("schtasks"));
  EXPECT_EQ(rec.runs[0].args, (std::vector<std::string>{"/Create", "/TN", "Kestrum-Rollback", "/XML",
                                                        (data() / "kestrum-rollback.xml").string(), "/F"}));
  EXPECT_TRUE(registered_xml.starts_with("\xFF\xFE<\0?\0x\0m\0l\0"sv)) << "UTF-16 with its byte-order mark";
  // Two detached commands: first the clean-up of .old copies, then the fallback restart, because
  // restart_answer is unset and the watchdog pipe fails.
  ASSERT_EQ(rec.spawns.size(), 2u);
  EXPECT_EQ(rec.spawns[0].raw_command_line, old_cleanup_spec(bin()).value().raw_command_line);
  EXPECT_EQ(rec.spawns[1].raw_command_line, fallback_restart_spec().raw_command_line);
  ASSERT_EQ(rec.asks.size(), 2u);
  EXPECT_EQ(rec.asks[0].kind, WatchdogAsk::Kind::PerformUpdate);
  EXPECT_EQ(rec.asks[0].target_version, "0.6.28");
  EXPECT_EQ(rec.asks[1].kind, WatchdogAsk::Kind::RestartMainService);
  // The process ends with 1, the code used when the restart was left to the fallback command.
  EXPECT_EQ(rec.exits, std::vector<int>{1});

  // The whole log in order; the staged path in the download line is taken from the watchdog ask,
  // since that file's name is random.
  EXPECT_EQ(log.of(kUpdater),
            (std::vector<std::string>{
                "INFO Downloading new binary from " + payload().download_url,
                "INFO [OK] URL validation passed: " + payload().download_url,
                "DEBUG Downloaded 3 bytes to " + rec.asks[0].staged_path,
                "INFO Verifying checksum...",
                "INFO Checksum verified",
                "DEBUG Watchdog declined PerformUpdate (not implemented), proceeding with self-update",
                "INFO Backing up current binary...",
                "DEBUG Backed up to " + (data() / "kestrum-agent.backup").string(),
                "INFO Saving pending update info...",
                "INFO Creating rollback watchdog...",
                "INFO Rollback watchdog scheduled (timeout: 180s)",
                "INFO Replacing binary...",
                "INFO Replacing binary on Windows: " + binary().string(),
                "INFO Binary replaced successfully",
                "DEBUG Spawned detached .old cleanup process",
                "INFO Restarting service...",
                "WARN Watchdog pipe unavailable: Failed to open watchdog pipe: The system cannot find the file "
                "specified. (os error 2) — falling back to detached cmd",
                "INFO Restart helper spawned via fallback detached cmd",
            }));
}

// The exit code shows who restarts the service: 0 when the watchdog accepts, 1 when the updater
// fell back to the detached command. A rejection reason is logged in an optional's debug form with
// its quotes escaped, or as None when absent.
TEST_F(Updater, TheExitCodeSaysWhoTookTheRestartOver) {
  struct Case {
    std::optional<WatchdogAnswer> answer;
    int exit_code;
    const char* line;
  } cases[] = {
      {WatchdogAnswer{true, std::nullopt}, 0, "INFO Service restart delegated to watchdog via IPC"},
      {WatchdogAnswer{false, "busy \"now\""}, 1,
       "WARN Watchdog rejected restart: Some(\"busy \\\"now\\\"\") — falling back to detached cmd"},
      {WatchdogAnswer{false, std::nullopt}, 1, "WARN Watchdog rejected restart: None — falling back to detached cmd"},
  };
  for (const Case& c : cases) {
    // rec is reused across cases, so earlier exits are dropped first.
    rec.exits.clear();
    rec.restart_answer = c.answer;
    test::LogCapture log;
    AgentUpdater u = updater();
    test::run_async(restart_after_update(u));
    log.finish();
    EXPECT_EQ(rec.exits, std::vector<int>{c.exit_code});
    EXPECT_EQ(log.of(kUpdater).at(0), c.line);
  }
}

// Only the chain's first links are compared, since the causes beneath them vary. Whatever step
// fails, the installed binary is untouched, no .old exists, nothing staged or made for rollback is
// left, and the process does not end.
TEST_F(Updater, EachFailureNamesItsStepAndLeavesTheInstalledBinaryAndNoStagedFile) {
  struct Case {
    const char* what;
    std::string path;
    std::string sha;
    int schtasks_exit;
    std::vector<std::string> chain_head;
  } cases[] = {
      {"wrong checksum", "/agent.exe", std::string(64, 'f'), 0,
       {"Checksum verification failed", "Checksum mismatch: expected " + std::string(64, 'f') + ", got " +
                                            std::string(kNewSha)}},
      {"not found", "/missing", std::string(kNewSha), 0,
       {"Failed to download binary", "Download failed with status: 404 Not Found"}},
      {"task refused", "/agent.exe", std::string(kNewSha), 1, {"Failed to create rollback watchdog"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 1 makes the schtasks create fail, which fails the rollback watchdog step after download and
    // checksum have passed.
    rec.schtasks_exit = c.schtasks_exit;
    rec.exits.clear();
    const Status s = perform(payload(c.path, c.sha));
    ASSERT_FALSE(s.ok());
    const std::vector<std::string> chain = s.error().chain();
    ASSERT_GE(chain.size(), c.chain_head.size());
    EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + c.chain_head.size()), c.chain_head);
    EXPECT_EQ(read(binary()), kOldBytes);
    EXPECT_FALSE(fs::exists(bin() / "kestrum-agent.old"));
    EXPECT_TRUE(update_files_in(data()).empty()) << "no staged file, script or definition is left";
    EXPECT_TRUE(rec.exits.empty());
  }
}

// replace_binary with no old copy, with an old file to overwrite, with an old copy still in use,
// and with no current binary; each case spawns exactly one clean-up.
TEST_F(Updater, TheSwapWithAnExistingABusyAndAMissingFile) {
  const fs::path staged = tmp() / "kestrum-update-x";
  const fs::path old = bin() / "kestrum-agent.old";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> files;  // in the binary's folder afterwards
    std::string old_bytes;           // of kestrum-agent.old; empty when it is a folder or missing
  } cases[] = {
      {"no old file", [] {}, {"kestrum-agent.exe", "kestrum-agent.old"}, std::string(kOldBytes)},
      {"an old file", [&] { write(old, "older"); }, {"kestrum-agent.exe", "kestrum-agent.old"}, std::string(kOldBytes)},
      // A folder cannot be deleted as a file: it stands for an old executable
      // that is still running.
      {"a busy old file",
       [&] {
         // The folder's content keeps it from being deleted; the expected listing then holds a
         // third name, ".old." plus the fixed clock's time, and .old again holds the previous
         // build.
         fs::create_directories(old / "in-use");
       },
       {"kestrum-agent.exe", "kestrum-agent.old", "kestrum-agent.old.20261213T235730"},
       std::string(kOldBytes)},
      {"no current binary", [&] { fs::remove(binary()); }, {"kestrum-agent.exe"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The binary's folder is rebuilt for each case so one case's leftovers cannot reach the next.
    fs::remove_all(bin());
    fs::create_directories(bin());
    write(binary(), kOldBytes);
    write(staged, kNewBytes);
    c.arrange();
    rec.spawns.clear();
    AgentUpdater u = updater();
    const Status s = test::run_async(replace_binary(u, staged));
    ASSERT_TRUE(s.ok()) << s.error().report();
    EXPECT_EQ(names_in(bin()), c.files);
    EXPECT_EQ(read(binary()), kNewBytes);
    if (!c.old_bytes.empty()) EXPECT_EQ(read(old), c.old_bytes);
    // The staged file is consumed by the swap.
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(rec.spawns.size(), 1u);
  }
}

// A missing staged file fails the copy; the old build is back under its name, no .old remains, and
// no clean-up is spawned.
TEST_F(Updater, AFailedCopyPutsTheOldBinaryBack) {
  AgentUpdater u = updater();
  const Status s = test::run_async(replace_binary(u, tmp() / "kestrum-update-gone"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().chain().at(0), "Failed to copy new binary");
  EXPECT_EQ(names_in(bin()), std::vector<std::string>{"kestrum-agent.exe"});
  EXPECT_EQ(read(binary()), kOldBytes);
  EXPECT_TRUE(rec.spawns.empty());
}

// ----------------------------------------------------------- goldens

TEST(UpdateGolden, CleanUpAndRestartCommandLines) {
  // The clean-up waits through 31 pings of the loopback address, then deletes every
  // kestrum-agent.old* file in the given folder.
  const platform::ProcessSpec cleanup = old_cleanup_spec("C:\\Program Files\\Kestrum").value();
  EXPECT_EQ(cleanup.program, system_tool("cmd"));
  EXPECT_EQ(*cleanup.raw_command_line,
            R"(/d /s /c ""%SystemRoot%\System32\ping.exe" -n 31 127.0.0.1 >nul & del /f /q "C:\Program Files\Kestrum\kestrum-agent.old*"")");
  EXPECT_EQ(cleanup.creation_flags, 0x08000000u);
  // The fallback restart waits through 6 pings, then starts the service with sc.exe; both commands
  // reach the system tools through %SystemRoot% paths.
  const platform::ProcessSpec restart = fallback_restart_spec();
  EXPECT_EQ(restart.program, system_tool("cmd"));
  EXPECT_EQ(*restart.raw_command_line,
            R"(/d /s /c ""%SystemRoot%\System32\ping.exe" -n 6 127.0.0.1 >nul 2>&1 & "%SystemRoot%\System32\sc.exe" start KestrumAgent")");
  EXPECT_EQ(restart.creation_flags, 0x09000000u);
  // A folder containing % or a double quote is refused rather than put into the command line.
  for (const char* dir : {"C:\\100%", "C:\\a\"b"}) EXPECT_FALSE(old_cleanup_spec(dir).ok()) << dir;
  // The same arguments are expected from the clean-up after a confirmed update.
  const platform::ProcessSpec removal = rollback_task_delete_spec();
  EXPECT_EQ(removal.program, system_tool("schtasks"));
  EXPECT_EQ(removal.args, (std::vector<std::string>{"/Delete", "/TN", "Kestrum-Rollback", "/F"}));
}

TEST(UpdateGolden, RollbackScript) {
  UpdaterConfig config;
  config.binary_path = "C:\\Program Files\\Kestrum\\kestrum-agent.exe";
  config.data_dir = "C:\\ProgramData\\Kestrum";
  const std::string backup = (config.data_dir / "kestrum-agent.backup").string();
  std::string backup_text;
  // Backslashes in the backup path are doubled in the expected text, as they are in the binary's
  // line.
  for (char c : backup) backup_text += c == '\\' ? std::string("\\\\") : std::string(1, c);
  // The script sleeps for the timeout, reads the service state through sc.exe, and only when the
  // service is not running copies the backup over the binary and starts it again; then it deletes
  // itself.
  EXPECT_EQ(rollback_script_text(config),
            "\n"
            "# Kestrum Rollback Watchdog\n"
            "# Auto-generated - will be deleted after successful update\n"
            "\n"
            "$Backup = \"" + backup_text + "\"\n"
            R"($Binary = "C:\\Program Files\\Kestrum\\kestrum-agent.exe")" "\n"
            "$Timeout = 180\n"
            "$ServiceName = \"KestrumAgent\"\n"
            "\n"
            "Start-Sleep -Seconds $Timeout\n"
            "\n"
            "# Check if agent service is running\n"
            R"($svcState = (sc.exe query $ServiceName 2>$null | Select-String "STATE") -replace '.*:\s+\d+\s+', '')" "\n"
            "if (-not $svcState -or $svcState.Trim() -ne 'RUNNING') {\n"
            "    Write-Host \"Agent not running after update, rolling back...\"\n"
            "    if (Test-Path $Backup) {\n"
            "        sc.exe stop $ServiceName 2>$null | Out-Null\n"
            "        Start-Sleep -Seconds 2\n"
            "        Copy-Item -Path $Backup -Destination $Binary -Force\n"
            "        sc.exe start $ServiceName | Out-Null\n"
            "        Write-Host \"Rollback completed\"\n"
            "    } else {\n"
            "        Write-Host \"No backup file found!\"\n"
            "    }\n"
            "}\n"
            "\n"
            "# Clean up\n"
            "Remove-Item -Path $MyInvocation.MyCommand.Path -Force\n");
}

TEST(UpdateGolden, RollbackTaskStartsFourMinutesLaterOnTheNextDay) {
  UpdaterHost host;
  host.now = [] { return late_evening(); };
  host.local_time = [](std::chrono::system_clock::time_point t) { return to_civil(t); };
  // Worked example: 23:57:30 plus the 180 s timeout is 00:00:30 of the following day, and the
  // expected StartBoundary is 00:01:00, the next whole minute.
  const CivilTime start = rollback_start_time(host, 180);
  // Lines end in CRLF, the script path is quoted with &quot; inside Arguments, and the command is
  // PowerShell by its full path.
  EXPECT_EQ(rollback_task_xml("C:\\Windows\\Temp\\kestrum-rollback.ps1", start),
            "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
            "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
            "  <Triggers>\r\n"
            "    <TimeTrigger>\r\n"
            "      <StartBoundary>2026-12-14T00:01:00</StartBoundary>\r\n"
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
            "      <Command>" + platform::path_text(platform::powershell_path()) + "</Command>\r\n"
            "      <Arguments>-ExecutionPolicy Bypass -File &quot;C:\\Windows\\Temp\\kestrum-rollback.ps1&quot;</Arguments>\r\n"
            "    </Exec>\r\n"
            "  </Actions>\r\n"
            "</Task>\r\n");
}

// A symlink under the script's name must be replaced by a new regular file, never followed: the
// file it points to keeps its content.
TEST_F(Updater, RollbackFilesAreMadeAfreshNeverWrittenThrough) {
  // Something planted under the script's name, linked to a file elsewhere.
  const fs::path victim = dir.path() / "victim";
  write(victim, "keep");
  fs::create_symlink(victim, data() / "kestrum-rollback.ps1");
  AgentUpdater u = updater();
  const Status s = test::run_async(create_rollback_watchdog(u));
  ASSERT_TRUE(s.ok()) << s.error().report();
  EXPECT_EQ(read(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(data() / "kestrum-rollback.ps1"));
  EXPECT_EQ(read(data() / "kestrum-rollback.ps1"), rollback_script_text(config()));
}

// ------------------------------------------------ pending file and clean-up

TEST_F(Updater, PendingFileIsReadUnlessTheRunningVersionIsTheOldOne) {
  // A pending file counts only when it parses with all three fields, no key repeated, and an old
  // version other than the running one; an old version equal to the running one means the update
  // did not apply, so it is dropped with a warning. Extra keys and the three-element array form
  // are accepted.
  struct Case {
    const char* what;
    std::optional<std::string> bytes;
    bool found;
    bool warned;
  } cases[] = {
      {"missing", std::nullopt, false, false},
      {"not JSON", "{", false, false},
      {"a key missing", R"({"update_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","old_version":"0.6.26"})", false, false},
      {"a repeated key",
       R"({"update_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","old_version":"0.6.26","old_version":"0.6.25","target_version":"0.6.28"})",
       false, false},
      {"the running version's own",
       R"({"update_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","old_version":"0.6.27","target_version":"0.6.28"})",
       false, true},
      {"another old version, any target",
       R"({"update_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","old_version":"0.6.26","target_version":"0.9.0","x":1})",
       true, false},
      {"the array form", R"(["aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","0.6.26","0.9.0"])", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(data() / "pending-update.json");
    if (c.bytes) write(data() / "pending-update.json", *c.bytes);
    test::LogCapture log;
    // 0.6.27 is passed as the running version, matching the old version of the warning case.
    std::optional<PendingUpdateInfo> info = test::run_async(load_pending_update(data(), "0.6.27"));
    log.finish();
    EXPECT_EQ(info.has_value(), c.found);
    if (info) {
      EXPECT_EQ(info->update_id.to_string(), kUpdateId);
      EXPECT_EQ(info->old_version, "0.6.26");
    }
    EXPECT_EQ(log.of(kUpdater).size(), c.warned ? 1u : 0u);
    if (c.warned)
      EXPECT_EQ(log.of(kUpdater)[0], "WARN Pending update 0.6.27 -> 0.6.28 did not apply (still at 0.6.27), discarding");
    // Loading never rewrites or removes the file, not even when it is discarded.
    if (c.bytes) EXPECT_EQ(read(data() / "pending-update.json"), *c.bytes) << "the file is never changed";
  }
}

// After a confirmation, clean-up deletes the rollback task, script and backup only when the
// pending file names the confirmed id and no update is in progress; otherwise it logs why and
// leaves them for the next confirmation.
TEST_F(Updater, CleanUpRemovesTheNetOnlyOfTheConfirmedUpdateWhenNoneRuns) {
  const std::string pending_a =
      R"({"update_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","old_version":"0.6.26","target_version":"0.6.27"})";
  const std::string pending_b =
      R"({"update_id":"11111111-2222-4333-8444-555555555555","old_version":"0.6.27","target_version":"0.6.28"})";
  const std::string skipped_other =
      "INFO Rollback clean-up skipped: the pending update is not aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee; the next "
      "confirmation does it";
  struct Case {
    const char* what;
    std::string pending;
    bool update_running;
    std::vector<std::string> lines;
  } cases[] = {
      {"the confirmed update's net", pending_a, false,
       {"INFO Rollback watchdog cancelled", "INFO Backup file cleaned up"}},
      // A reconnect during update B reports A again; A's confirmation must
      // not take B's net away.
      {"another update's net", pending_b, false, {skipped_other}},
      {"no pending file", "", false, {skipped_other}},
      {"an update in progress", pending_a, true,
       {"INFO Rollback clean-up skipped: an update is in progress; the next confirmation does it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec.runs.clear();
    write(data() / "kestrum-rollback.ps1", "script");
    write(data() / "kestrum-agent.backup", kOldBytes);
    fs::remove(data() / "pending-update.json");
    // An empty pending string means no file, which reads the same as a different id.
    if (!c.pending.empty()) write(data() / "pending-update.json", c.pending);
    std::atomic<bool> release{false};
    std::thread running_update;
    if (c.update_running) {
      std::atomic<bool> waiting{false};
      // The handler blocks until release, so the background update stays inside its download while
      // the clean-up runs.
      server.on_http("GET", "/held", [&](const test::HttpRequest&) {
        waiting = true;
        while (!release) std::this_thread::sleep_for(2ms);
        return test::HttpResponse{404, "", "text/plain"};
      });
      auto queue = std::make_shared<transport::OutboundQueue>();
      running_update = std::thread([this, queue] {
        // The whole task runs on its own thread so the clean-up finds it in progress.
        test::run_async(run_update_task(payload("/held"), transport::OutboundSender(queue), config(), host()));
      });
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (!waiting && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
      if (!waiting) {
        // A failure must not leave the thread joinable: that would end the
        // whole test program.
        release = true;
        running_update.join();
        FAIL() << "the running update never reached its download";
      }
    }
    test::LogCapture log;
    AgentUpdater u = updater();
    test::run_async(cleanup_rollback_artifacts(u, protocol::Uuid::parse(kUpdateId).value()));
    log.finish();
    release = true;
    if (running_update.joinable()) running_update.join();
    // Only the removing case logs two lines.
    const bool removed = c.lines.size() == 2;
    EXPECT_EQ(log.of(kUpdater), c.lines);
    // The one run is the task deletion; skipped cases run nothing.
    EXPECT_EQ(rec.runs.size(), removed ? 1u : 0u);
    if (removed) EXPECT_EQ(rec.runs[0].args, rollback_task_delete_spec().args);
    EXPECT_EQ(fs::exists(data() / "kestrum-rollback.ps1"), !removed);
    EXPECT_EQ(fs::exists(data() / "kestrum-agent.backup"), !removed);
    EXPECT_EQ(read(data() / "pending-update.json"), c.pending) << "the pending file stays";
  }
}

// ------------------------------------------------------------- the task

TEST_F(Updater, TheTaskReportsOneFailureAndRefusesASecondUpdateMeanwhile) {
  std::atomic<bool> release{false};
  server.on_http("GET", "/slow", [&release](const test::HttpRequest&) {
    while (!release) std::this_thread::sleep_for(5ms);
    return test::HttpResponse{404, "", "text/plain"};
  });
  auto queue = std::make_shared<transport::OutboundQueue>();
  transport::OutboundSender sender(queue);
  protocol::UpdatePayload second = payload();
  second.update_id = protocol::Uuid::parse("11111111-2222-4333-8444-555555555555").value();

  const auto first_run = [&]() -> Task<void> {
    auto run = run_update_task(payload("/slow"), sender, config(), host());
    co_await std::move(run);
  };
  const auto second_run = [&]() -> Task<void> {
    // Polls every 5 ms until the first run's request reaches the server, so the second surely
    // starts while the first is in progress.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (server.http_requests().empty()) {
      timer.expires_after(5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    auto run = run_update_task(second, sender, config(), host());
    co_await std::move(run);
    // Released only after the second run has finished, so its refusal is queued before the first
    // run's failure.
    release = true;
  };
  test::run_async([&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Both runs share one executor, and && waits until both have completed.
    co_await (first_run() && second_run());
  }());

  std::vector<protocol::UpdateResultPayload> results;
  while (auto m = test::pop_message(*queue))
    if (auto* r = std::get_if<protocol::AgentMessage::UpdateResult>(&m->value)) results.push_back(r->payload);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].update_id, second.update_id);
  EXPECT_EQ(results[0].error, "Update already in progress");
  EXPECT_EQ(results[1].update_id.to_string(), kUpdateId);
  EXPECT_EQ(results[1].error, "Failed to download binary");
  for (const auto& r : results) {
    EXPECT_EQ(r.status, protocol::UpdateStatus::Failed);
    EXPECT_EQ(r.old_version, "0.6.27");
    EXPECT_FALSE(r.new_version.has_value());
  }
}

}  // namespace
}  // namespace kestrum::updater
