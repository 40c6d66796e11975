#include "entry/entry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "temp_dir.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <thread>
#include <utility>

#include "core/logging.h"
#include "core/runtime.h"

#include "subprocess.h"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ResolveConfigPath : public ::testing::Test {
 protected:
  test::TempDir temp_{"kestrum-root"};
  const fs::path& root_ = temp_.path();
};

TEST_F(ResolveConfigPath, FirstMatchingRuleWins) {
  const EnvLookup no_env = [](std::string_view) { return std::nullopt; };
  const EnvLookup env_set = [](std::string_view name) -> std::optional<std::string> {
    if (name == "KESTRUM_CONFIG") return "from-env.toml";
    return std::nullopt;
  };
  const EnvLookup env_empty = [](std::string_view name) -> std::optional<std::string> {
    if (name == "KESTRUM_CONFIG") return "";
    return std::nullopt;
  };

  // Nothing given, no /config: the standard install path.
  EXPECT_EQ(resolve_config_path(std::nullopt, no_env, root_), root_ / "etc/kestrum/config.toml");
  // A file named /config is not the directory.
  std::ofstream(root_ / "config") << "x";
  EXPECT_EQ(resolve_config_path(std::nullopt, no_env, root_), root_ / "etc/kestrum/config.toml");
  fs::remove(root_ / "config");
  fs::create_directory(root_ / "config");
  EXPECT_EQ(resolve_config_path(std::nullopt, no_env, root_), root_ / "config/config.toml");
  // The environment beats /config, also when it is set but empty.
  EXPECT_EQ(resolve_config_path(std::nullopt, env_set, root_), fs::path("from-env.toml"));
  EXPECT_EQ(resolve_config_path(std::nullopt, env_empty, root_), fs::path(""));
  // --config beats everything and stays relative.
  EXPECT_EQ(resolve_config_path(fs::path("rel/a.toml"), env_set, root_), fs::path("rel/a.toml"));
}

// The run's tasks outlive async_main until main drops the runtime; what they
// log meanwhile still reaches the daily file.
TEST(Entry, LoggingOutlivesAsyncMainUntilTheRuntimeIsDropped) {
  test::TempDir dir("kestrum-entry-late-log");
  ASSERT_EQ(::setenv("KESTRUM_DATA_DIR", dir.path().c_str(), 1), 0);
  ::unsetenv("KESTRUM_LOG");
  std::optional<Runtime> runtime(std::in_place, 2);
  MainOutcome outcome = runtime->block_on(async_main({"--version"}));
  runtime->block_on([]() -> boost::asio::awaitable<int> {
    logging::info("kestrum_agent", "a task that outlived async_main");
    co_return 0;
  }());
  runtime.reset();
  outcome.logging.reset();
  ::unsetenv("KESTRUM_DATA_DIR");

  std::string written;
  for (const fs::directory_entry& file : fs::directory_iterator(dir.path())) {
    std::ifstream in(file.path());
    written.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(written.find("INFO kestrum_agent: a task that outlived async_main"), std::string::npos) << written;
}

// The binary's own start-up order: logging first, then the command line.
TEST(Entry, LoggingIsSetUpBeforeHelpIsPrinted) {
  const fs::path dir = fs::temp_directory_path() / "kestrum-entry-help";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const test::ProcessResult r =
      test::run_process({KESTRUM_AGENT_BINARY, "--help"}, {.env = {{"KESTRUM_DATA_DIR", dir.string()}, {"NO_COLOR", "1"}},
                                                          .unset_env = {"KESTRUM_LOG"}});
  EXPECT_EQ(r.exit_code, 0);
  const auto init = r.out.find(" INFO agent file logging initialized log_dir=" + dir.string() + "\n");
  const auto help = r.out.find("Kestrum Agent - Cross-platform RMM agent");
  ASSERT_NE(init, std::string::npos) << r.out;
  ASSERT_NE(help, std::string::npos) << r.out;
  EXPECT_LT(init, help);
  fs::remove_all(dir);
}

// A command that only reads leaves no data folder behind (on Windows it would
// be its user's, who could then plant what the services trust); the
// services, the install and an elevated run make it, in its protected form.
TEST(Entry, OnlyCommandsThatWriteThereCreateTheDataFolder) {
  test::TempDir temp("kestrum-entry-data");
  const fs::path dir = temp.path() / "data";
  const std::vector<std::vector<std::string>> readers = {
      {"--help"}, {"--version"}, {"status"}, {"generate-config", "-o", (temp.path() / "sample.toml").string()}};
  for (const std::vector<std::string>& args : readers) {
    std::vector<std::string> argv{KESTRUM_AGENT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const test::ProcessResult r = test::run_process(argv, {.env = {{"KESTRUM_DATA_DIR", dir.string()}, {"NO_COLOR", "1"}},
                                                           .unset_env = {"KESTRUM_LOG"}});
    EXPECT_EQ(r.exit_code, 0) << args[0] << r.err;
    EXPECT_FALSE(fs::exists(dir)) << args[0];
    EXPECT_EQ(r.out.find("could not create log directory"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(fs::exists(temp.path() / "sample.toml"));

  const test::ProcessResult service =
      test::run_process({KESTRUM_AGENT_BINARY, "service"}, {.env = {{"KESTRUM_DATA_DIR", dir.string()}, {"NO_COLOR", "1"}},
                                                             .unset_env = {"KESTRUM_LOG"}});
  EXPECT_EQ(service.exit_code, 1);
  EXPECT_NE(service.out.find(" INFO agent file logging initialized log_dir=" + dir.string() + "\n"), std::string::npos)
      << service.out;
  // The stand-in of the protected list: only its owner writes there.
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0755));
}

// Both services start together (as at boot) on a data folder that a user
// replaced by a link: each takes the folder at the same moment. Every start
// takes it, the link is the one thing moved aside, by one of them, and the
// folder is a real one of root's at the end, each time.
TEST(Entry, BothServicesStartingTogetherMoveOnlyTheLinkAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  test::TempDir temp("kestrum-entry-two-takes");
  const fs::path program_data = temp.path() / "ProgramData";
  const fs::path dir = program_data / "Kestrum";
  const fs::path users = temp.path() / "users-own";
  fs::create_directory(users);
  ASSERT_EQ(::lchown(users.c_str(), 65534, 65534), 0);
  const test::ProcessOptions options{.env = {{"KESTRUM_DATA_DIR", dir.string()}, {"NO_COLOR", "1"}},
                                     .unset_env = {"KESTRUM_LOG"}};
  const std::regex moved(" WARN Data folder " + dir.string() + " is a link or junction; moved aside to (" +
                         program_data.string() + R"(/Kestrum\.untrusted-\d{8}T\d{6}Z(-\d+)?) and created anew\n)");
  for (int pair = 0; pair < 40; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    fs::remove_all(program_data);
    fs::create_directory(program_data);
    fs::create_directory_symlink(users, dir);
    ASSERT_EQ(::lchown(dir.c_str(), 65534, 65534), 0);

    test::ProcessResult watchdog;
    std::thread other([&] { watchdog = test::run_process({KESTRUM_AGENT_BINARY, "watchdog"}, options); });
    const test::ProcessResult service = test::run_process({KESTRUM_AGENT_BINARY, "service"}, options);
    other.join();

    // Natively the dispatchers fail once the folder is taken; how the take
    // went shows in the logging it set up.
    std::string both;
    for (const test::ProcessResult* r : {&service, &std::as_const(watchdog)}) {
      EXPECT_EQ(r->exit_code, 1) << r->out << r->err;
      EXPECT_NE(r->out.find(" INFO agent file logging initialized log_dir=" + dir.string() + "\n"), std::string::npos)
          << r->out;
      EXPECT_EQ(r->out.find("could not"), std::string::npos) << r->out;
      both += r->out;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(both, m, moved)) << both;
    EXPECT_FALSE(std::regex_search(m.suffix().first, both.cend(), moved)) << "moved aside once: " << both;
    std::vector<fs::path> present;
    for (const fs::directory_entry& e : fs::directory_iterator(program_data)) present.push_back(e.path());
    EXPECT_EQ(present.size(), 2u) << both;
    EXPECT_EQ(fs::read_symlink(m[1].str()), users) << "the link itself, moved aside";
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(fs::is_empty(users)) << "nothing written where the link led";
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(Entry, UnusableDataDirectoryFallsBackToConsoleOnly) {
  const fs::path blocker = fs::temp_directory_path() / "kestrum-entry-blocker";
  fs::remove_all(blocker);
  std::ofstream(blocker) << "a file where a folder should go";
  const fs::path dir = blocker / "data";
  // The service needs the folder; a read-only command would not try.
  const test::ProcessResult r =
      test::run_process({KESTRUM_AGENT_BINARY, "service"}, {.env = {{"KESTRUM_DATA_DIR", dir.string()}, {"NO_COLOR", "1"}}});
  EXPECT_EQ(r.exit_code, 1);
  const std::string warn = " WARN could not create log directory; continuing with stdout-only logging log_dir=" +
                           dir.string() + " error=";
  EXPECT_NE(r.out.find(warn), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("agent file logging initialized"), std::string::npos);
  fs::remove_all(blocker);
}

// A device or a FIFO named as the configuration ends the run at once with a
// clear cause, instead of reading without end or waiting for a writer.
TEST(Entry, ConfigurationThatIsNotARegularFileFailsAtOnce) {
  test::TempDir temp("kestrum-entry-fifo");
  const fs::path fifo = temp.path() / "config.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string path : {std::string("/dev/zero"), fifo.string()}) {
    const test::ProcessResult r = test::run_process(
        {KESTRUM_AGENT_BINARY, "-c", path, "run"},
        {.env = {{"KESTRUM_DATA_DIR", (temp.path() / "data").string()}, {"KESTRUM_LOG", "off"}}, .time_limit = 60s});
    EXPECT_EQ(r.exit_code, 1) << path;
    EXPECT_EQ(r.err, "Error: Failed to read config file: " + path + "\n\nCaused by:\n    not a regular file\n");
  }
}

TEST(Entry, ErrorsOfTheDispatchedRoutineExitOne) {
  const fs::path dir = fs::temp_directory_path() / "kestrum-entry-service";
  const test::ProcessResult r =
      test::run_process({KESTRUM_AGENT_BINARY, "service"}, {.env = {{"KESTRUM_DATA_DIR", dir.string()}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error: Failed to start service dispatcher\n\nCaused by:\n    ", 0), 0u) << r.err;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrum
