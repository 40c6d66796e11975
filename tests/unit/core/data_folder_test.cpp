#include "core/data_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "log_capture.h"
#include "platform/timefmt.h"
#include "subprocess.h"
#include "temp_dir.h"

// The Linux stand-in trusts root and the process's own user and treats a
// symbolic link as Windows treats a junction; handing a folder to another
// user (65534) needs root.
namespace kestrum::test {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kOtherUser = 65534;

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

class DataFolderTake : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    fs::create_directories(program_data_);
  }
  void give_away(const fs::path& p) {
    ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0) << p;
  }

  TempDir temp_{"kestrum-data-folder"};
  fs::path program_data_ = temp_.path() / "ProgramData";
  fs::path dir_ = program_data_ / "Kestrum";
  fs::path users_ = temp_.path() / "users-own";  // a folder another user owns
};

// What may stand at the data folder's path, and what taking it leaves: a
// real folder of root (the stand-in of Administrators, its list's bits),
// the untrusted one moved aside beside it, nothing written into what a
// link led to.
TEST_F(DataFolderTake, UsesOnlyARealFolderOfATrustedOwner) {
  struct Case {
    const char* name;
    std::function<void(DataFolderTake&)> plant;  // nothing: absent
    const char* untrusted_because;               // "": used as it is
  };
  const std::vector<Case> cases = {
      {"absent", nullptr, ""},
      {"root's own folder", [](DataFolderTake& t) { fs::create_directory(t.dir_); }, ""},
      {"another user's folder",
       [](DataFolderTake& t) {
         fs::create_directory(t.dir_);
         t.give_away(t.dir_);
       },
       "owned by nobody (uid 65534)"},
      {"a link to another user's folder",
       [](DataFolderTake& t) {
         fs::create_directory(t.users_);
         t.give_away(t.users_);
         fs::create_directory_symlink(t.users_, t.dir_);
         t.give_away(t.dir_);
       },
       "a link or junction"},
      {"root's link to root's folder",
       [](DataFolderTake& t) {
         fs::create_directory(t.users_);
         fs::create_directory_symlink(t.users_, t.dir_);
       },
       "a link or junction"},
      {"a file", [](DataFolderTake& t) { std::ofstream(t.dir_) << "x"; }, "not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(program_data_);
    fs::remove_all(users_);
    fs::create_directories(program_data_);
    if (c.plant) c.plant(*this);

    LogCapture capture;
    Result<data_folder::Taken> taken = data_folder::take(dir_);
    ASSERT_TRUE(taken.ok()) << taken.error().report();
    data_folder::report(*taken);
    capture.finish();

    const struct stat st = stat_of(dir_);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    if (fs::exists(users_)) EXPECT_TRUE(entries(users_).empty()) << "nothing written where the link led";
    const std::string because = c.untrusted_because;
    if (because.empty()) {
      EXPECT_FALSE(taken->moved_aside);
      EXPECT_EQ(entries(program_data_).size(), 1u);
      continue;
    }
    ASSERT_TRUE(taken->moved_aside);
    EXPECT_EQ(taken->moved_aside->parent_path(), program_data_);
    EXPECT_EQ(taken->moved_aside->filename().string().size(), std::string("Kestrum.untrusted-20261213T070102Z").size());
    EXPECT_EQ(taken->moved_aside->filename().string().rfind("Kestrum.untrusted-", 0), 0u);
    EXPECT_TRUE(fs::exists(fs::symlink_status(*taken->moved_aside)));
    EXPECT_TRUE(capture.has("kestrum_agent::service::windows", "WARN",
                            "Data folder " + dir_.string() + " is " + because + "; moved aside to " +
                                taken->moved_aside->string() + " and created anew"));
  }
}

// The owner of a planted folder keeps what he opened before it was taken
// (on Windows a handle with WRITE_DAC, here a descriptor): it names the old
// folder, moved aside, never the new one.
TEST_F(DataFolderTake, AHeldFolderIsNotTheOneUsed) {
  fs::create_directory(dir_);
  give_away(dir_);
  fs::permissions(temp_.path(), fs::perms(0755));  // the holder must reach it
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(2);
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) ::_exit(3);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(4);
    // After the take: he writes through what he holds.
    const int planted = ::openat(fd, "agent.toml", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ::_exit(planted >= 0 ? 0 : 5);
  }
  // Only the child writes `ready` and reads `go`: a holder that failed ends
  // the wait below.
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  Result<data_folder::Taken> taken = data_folder::take(dir_);

  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  for (int fd : {ready[0], go[1]}) ::close(fd);
  ASSERT_TRUE(taken.ok()) << taken.error().report();
  ASSERT_TRUE(taken->moved_aside);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(*taken->moved_aside / "agent.toml")) << "the holder's writes land in the old folder";
  EXPECT_TRUE(entries(dir_).empty()) << "and never in the new one";
  EXPECT_EQ(stat_of(dir_).st_uid, 0u);
}

// The other service takes the folder at the same moment: between this
// take's look at the link and its move, the other one has moved the link
// aside, and perhaps made the folder anew. What moves is only what was
// inspected; a folder made meanwhile stays where it is and is used, and a
// link already gone is simply looked for again.
TEST_F(DataFolderTake, MovesAsideOnlyWhatItInspected) {
  struct Case {
    const char* name;
    bool other_made_the_folder;
  };
  const std::vector<Case> cases = {{"the other take moved the link and made the folder", true},
                                   {"the other take moved the link, nothing made yet", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(program_data_);
    fs::remove_all(users_);
    fs::create_directories(program_data_);
    fs::create_directory(users_);
    give_away(users_);
    fs::create_directory_symlink(users_, dir_);
    give_away(dir_);
    const fs::path others_aside = program_data_ / "Kestrum.untrusted-20261213T070102Z";
    ino_t others_folder = 0;
    data_folder::TakeHooks hooks;
    hooks.before_move = [&] {
      fs::rename(dir_, others_aside);
      if (!c.other_made_the_folder) return;
      fs::create_directory(dir_);
      fs::permissions(dir_, fs::perms(0755));
      others_folder = stat_of(dir_).st_ino;
    };

    LogCapture capture;
    Result<data_folder::Taken> taken = data_folder::take(dir_, hooks);
    ASSERT_TRUE(taken.ok()) << taken.error().report();
    data_folder::report(*taken);
    capture.finish();

    EXPECT_FALSE(taken->moved_aside) << "the other take moved it";
    EXPECT_TRUE(capture.of("kestrum_agent::service::windows").empty()) << "nothing moved here";
    const struct stat st = stat_of(dir_);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    if (c.other_made_the_folder) EXPECT_EQ(st.st_ino, others_folder) << "the folder made meanwhile is the one used";
    EXPECT_EQ(fs::read_symlink(others_aside), users_) << "the link stays where the other take put it";
    EXPECT_EQ(entries(program_data_).size(), 2u);
    EXPECT_TRUE(entries(users_).empty());
  }
}

// A folder of root that others could write to is kept, but what another user
// left in it (here with root's own entries, also in a folder of root's) goes
// into one folder beside it; a folder that already had the agent's list is
// not searched.
TEST_F(DataFolderTake, AKeptFolderThatOthersCouldWriteToKeepsOnlyTrustedEntries) {
  struct Case {
    const char* name;
    mode_t mode;
    std::vector<std::string> moved;  // relative to the folder
  };
  const std::vector<Case> cases = {
      {"writable by anyone", 0777, {"agent-id.txt", "agent.log.2026-12-13", "run/his.json"}},
      {"writable by its group", 0775, {"agent-id.txt", "agent.log.2026-12-13", "run/his.json"}},
      {"already the agent's own", 0755, {}},
  };
  const std::vector<std::string> kept = {"agent.toml", "run/own.json", "registry"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(program_data_);
    fs::remove_all(users_);
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "registry");
    std::ofstream(users_) << "secret\n";
    for (const char* own : {"agent.toml", "run/own.json"}) std::ofstream(dir_ / own) << "root's\n";
    for (const char* his : {"agent-id.txt", "run/his.json"}) {
      std::ofstream(dir_ / his) << "his\n";
      give_away(dir_ / his);
    }
    fs::create_symlink(users_, dir_ / "agent.log.2026-12-13");
    give_away(dir_ / "agent.log.2026-12-13");
    ASSERT_EQ(::chmod(dir_.c_str(), c.mode), 0);

    LogCapture capture;
    Result<data_folder::Taken> taken = data_folder::take(dir_);
    ASSERT_TRUE(taken.ok()) << taken.error().report();
    data_folder::report(*taken);
    capture.finish();

    EXPECT_FALSE(taken->moved_aside);
    EXPECT_EQ(stat_of(dir_).st_mode & 07777, 0755u);
    EXPECT_TRUE(taken->entry_failures.empty());
    for (const std::string& entry : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / entry))) << entry;
    std::vector<fs::path> holders;
    for (const fs::path& p : entries(program_data_))
      if (p != dir_) holders.push_back(p);
    if (c.moved.empty()) {
      EXPECT_TRUE(holders.empty());
      EXPECT_TRUE(taken->moved_entries.empty());
      continue;
    }
    ASSERT_EQ(holders.size(), 1u);
    const fs::path holder = holders[0];
    EXPECT_EQ(holder.filename().string().rfind("Kestrum.untrusted-", 0), 0u) << holder;
    EXPECT_EQ(holder.filename().string().size(), std::string("Kestrum.untrusted-20261213T070102Z").size());
    EXPECT_EQ(stat_of(holder).st_uid, 0u);
    ASSERT_EQ(taken->moved_entries.size(), c.moved.size());
    for (const std::string& entry : c.moved) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / entry))) << entry;
      EXPECT_EQ(stat_of(holder / entry).st_uid, kOtherUser) << entry;
      const std::string because =
          entry == "agent.log.2026-12-13" ? "a link or junction owned by nobody (uid 65534)" : "owned by nobody (uid 65534)";
      EXPECT_TRUE(capture.has("kestrum_agent::service::windows", "WARN",
                              "Data folder " + dir_.string() + " held " + (dir_ / entry).string() + " (" + because +
                                  "); moved to " + (holder / entry).string()))
          << entry;
    }
    EXPECT_TRUE(fs::is_symlink(holder / "agent.log.2026-12-13"));
    std::ifstream secret(users_);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "secret\n");
  }
}

// The install as the binary runs it, with the Linux stand-ins, in a folder of
// root that anyone could write to: another user's link under the day's log
// name to a root-only file and his agent-id.txt are neither written through
// nor left in the folder.
TEST_F(DataFolderTake, InstallIntoAFolderAnyoneCouldWriteToUsesNothingPlantedThere) {
  const CivilTime t = to_civil(std::chrono::system_clock::now());
  const std::string day = fmt::format("agent.log.{:04}-{:02}-{:02}", t.year, t.month, t.day);
  fs::create_directory(dir_);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const fs::path root_only = temp_.path() / "root-only";
  std::ofstream(root_only) << "root's own\n";
  ASSERT_EQ(::chmod(root_only.c_str(), 0600), 0);
  fs::create_symlink(root_only, dir_ / day);
  give_away(dir_ / day);
  std::ofstream(dir_ / "agent-id.txt") << "11111111-2222-4333-8444-555555555555";
  give_away(dir_ / "agent-id.txt");

  const ProcessResult r = run_process(
      {KESTRUM_AGENT_BINARY, "install", "--server-url", "ws://127.0.0.1:9/ws", "--api-key", "K1", "--skip-legacy-check"},
      {.env = {{"KESTRUM_DATA_DIR", dir_.string()},
               {"KESTRUM_INSTALL_DIR", (temp_.path() / "Program Files").string()},
               {"NO_COLOR", "1"}},
       .unset_env = {"KESTRUM_LOG", "KESTRUM_CONFIG"},
       .time_limit = std::chrono::seconds(60)});
  ASSERT_FALSE(r.timed_out) << r.out << r.err;

  std::ifstream in(root_only);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's own\n");
  std::vector<fs::path> holders;
  for (const fs::path& p : entries(program_data_))
    if (p.filename().string().rfind("Kestrum.untrusted-", 0) == 0) holders.push_back(p);
  ASSERT_EQ(holders.size(), 1u) << r.out;
  for (const std::string& planted : {day, std::string("agent-id.txt")}) {
    EXPECT_EQ(stat_of(holders[0] / planted).st_uid, kOtherUser) << planted;
    struct stat st {};
    if (::lstat((dir_ / planted).c_str(), &st) == 0) EXPECT_NE(st.st_uid, kOtherUser) << planted;
  }
  EXPECT_TRUE(fs::is_symlink(holders[0] / day));
  // The log of the install is in a new file of root's.
  const struct stat log = stat_of(dir_ / day);
  EXPECT_TRUE(S_ISREG(log.st_mode));
  EXPECT_EQ(log.st_uid, 0u);
}

// A folder that can be neither trusted nor moved aside (here every name it
// could be moved to is taken) is not used: the error says why, and nothing
// is written into it.
TEST_F(DataFolderTake, NeitherTrustedNorMovableFails) {
  fs::create_directory(dir_);
  give_away(dir_);
  const auto now = std::chrono::system_clock::now();
  for (int s = 0; s < 5; ++s) {
    const CivilTime t = to_civil(now + std::chrono::seconds(s));
    const std::string stamp = fmt::format("Kestrum.untrusted-{:04}{:02}{:02}T{:02}{:02}{:02}Z", t.year, t.month, t.day,
                                          t.hour, t.minute, t.second);
    for (int n = 1; n <= 10; ++n) fs::create_directory(program_data_ / (n == 1 ? stamp : stamp + "-" + std::to_string(n)));
  }

  Result<data_folder::Taken> taken = data_folder::take(dir_);

  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message().rfind("Data folder " + dir_.string() +
                                              " is owned by nobody (uid 65534) and could not be moved aside: ",
                                          0),
            0u)
      << taken.error().message();
  EXPECT_TRUE(entries(dir_).empty());
  EXPECT_EQ(stat_of(dir_).st_uid, kOtherUser);
}

}  // namespace
}  // namespace kestrum::test
