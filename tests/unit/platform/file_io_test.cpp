/*
 * Checks the file helpers the agent writes its files and logs with: whole-file replacement,
 * reading, appending to a log only through a file the process owns, and reading with a stable file
 * identity. The FileIo fixture gives each test a fresh temporary folder. Its entry count shows
 * whether a replacement left a temporary file behind. Functions return a std::error_code, so a
 * false result means success.
 */
#include "platform/file_io.h"

#include "platform/append_file.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrum::platform {
namespace {

namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
 protected:
  // Counts what is in the folder so tests can prove a replacement left no temporary file beside
  // the target.
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }
  test::TempDir temp_{"kestrum-file-io"};
  // Bound to temp_'s path, so it must stay declared after temp_, which is built first.
  const fs::path& dir_ = temp_.path();
};

TEST_F(FileIo, ReplaceCreatesAndReplacesWholeContentWithoutLeftovers) {
  const fs::path file = dir_ / "agent.toml";
  ASSERT_FALSE(replace_file(file, std::string(10000, 'a')));
  // Writing a short text over 10000 bytes must leave no tail of the old content; the read-back
  // shows only the new text.
  ASSERT_FALSE(replace_file(file, "short\n"));
  std::string text;
  ASSERT_FALSE(read_file(file, text));
  EXPECT_EQ(text, "short\n");
  ASSERT_FALSE(replace_file(file, ""));
  ASSERT_FALSE(read_file(file, text));
  EXPECT_EQ(text, "");
  // The target is the only entry, so no temporary file is left over.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileIo, ReplaceKeepsTheModeOfTheFileItReplaces) {
  const fs::path file = dir_ / "agent.toml";
  ASSERT_FALSE(replace_file(file, "a"));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_FALSE(replace_file(file, "b"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The replacement gets the 0600 mode set on the file it replaced, not a default one.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileIo, FailuresLeaveTheOldStateAndNoTemporaryFile) {
  fs::create_directories(dir_ / "sub");
  // A missing parent folder fails with no_such_file_or_directory before anything is made.
  EXPECT_EQ(replace_file(dir_ / "missing" / "a.toml", "x"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(replace_file(dir_ / "sub", "x"), std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  // The folder that refused the replacement is untouched, and it remains the only entry.
  EXPECT_EQ(entries(), 1u);

  std::string text;
  EXPECT_EQ(read_file(dir_ / "sub", text), std::errc::is_a_directory);
  EXPECT_EQ(read_file(dir_ / "none", text), std::errc::no_such_file_or_directory);
  // An empty path fails like a missing file.
  EXPECT_EQ(read_file("", text), std::errc::no_such_file_or_directory);
}

// Reads the whole file as raw bytes, so contents are compared exactly.
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The daily log is appended with the agent's rights: nothing at its name
// that someone else put there is written or followed, and what was there
// is left as it was. The stand-in trusts root and the process's own user;
// another user's file needs root to make.
TEST_F(FileIo, AppendOpensOnlyAFileOfItsOwnNeverThroughALink) {
  const fs::path elsewhere = dir_ / "root-only";
  const fs::path name = dir_ / "agent.log.2026-12-13";
  struct Case {
    const char* what;
    // A null plant leaves nothing at the name.
    std::function<void()> plant;  // nothing: absent
    std::error_code expected;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"absent", nullptr, {}},
      {"a file of its own", [&] { std::ofstream(name) << "earlier\n"; }, {}},
      {"a link to a file elsewhere", [&] { fs::create_symlink(elsewhere, name); }, AppendRefusal::link},
      {"a link to nothing", [&] { fs::create_symlink(dir_ / "missing", name); }, AppendRefusal::link},
      {"another user's file",
       [&] {
         std::ofstream(name) << "his\n";
         // Handing the file to uid and gid 65534 needs root, so this case runs only under root.
         ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
       },
       AppendRefusal::untrusted_owner, true},
      {"a second name of a file elsewhere", [&] { fs::create_hard_link(elsewhere, name); }, AppendRefusal::other_names},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0); }, AppendRefusal::not_regular_file},
      {"a folder", [&] { fs::create_directory(name); }, AppendRefusal::not_regular_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases needing root are skipped for other users.
    if (c.needs_root && ::geteuid() != 0) continue;
    fs::remove_all(name);
    fs::remove(elsewhere);
    // The outside file is made again with 0600 on each pass, so any write through a link or a
    // second name would change its "secret" text.
    std::ofstream(elsewhere) << "secret\n";
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0600), 0);
    if (c.plant) c.plant();
    // symlink_status does not follow links, so only a real file's earlier content is recorded; for
    // a link, FIFO or folder it stays empty.
    const std::string before = fs::is_regular_file(fs::symlink_status(name)) ? contents(name) : "";

    AppendFile file;
    const std::error_code ec = file.open(name);

    EXPECT_EQ(ec, c.expected) << ec.message();
    EXPECT_EQ(contents(elsewhere), "secret\n");
    // A dangling link must not make its target appear.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    if (c.expected) {
      EXPECT_FALSE(file.is_open());
      // A refused open leaves whatever stood at the name as it was.
      if (!before.empty()) EXPECT_EQ(contents(name), before);
      continue;
    }
    ASSERT_TRUE(file.is_open());
    ASSERT_FALSE(file.append("line\n"));
    // A successful open appends after any earlier content, never replacing it.
    EXPECT_EQ(contents(name), before + "line\n");
  }
}

// What the log upload tells a file by: its identity stays while the file is
// appended to or cut in place and changes when another file takes its name,
// even one made right after the first was deleted (which may get its inode
// number); a read at an offset leaves the reading position alone.
TEST_F(FileIo, ReaderIdentityAndReadAt) {
  const fs::path file = dir_ / "agent.log";
  std::ofstream(file, std::ios::binary) << "first line\n";
  // Opens the file afresh and returns its identity string, which must never be empty.
  const auto identity_of = [&] {
    FileReader reader;
    std::string id;
    EXPECT_FALSE(reader.open(file));
    EXPECT_FALSE(reader.identity(id));
    EXPECT_FALSE(id.empty());
    return id;
  };
  const std::string original = identity_of();
  std::ofstream(file, std::ios::binary | std::ios::app) << "second line\n";
  EXPECT_EQ(identity_of(), original) << "appended";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "rewritten\n";
  // Truncating in place keeps the same file, so the identity holds.
  EXPECT_EQ(identity_of(), original) << "cut and written in place";
  std::ofstream(dir_ / "other", std::ios::binary) << "other\n";
  fs::rename(dir_ / "other", file);
  const std::string replaced = identity_of();
  EXPECT_NE(replaced, original) << "replaced";
  fs::remove(file);
  std::ofstream(file, std::ios::binary) << "recreated\n";
  // A file created after the old one was deleted may reuse its inode number, yet its identity must
  // differ.
  EXPECT_NE(identity_of(), replaced) << "deleted and made again";

  FileReader reader;
  ASSERT_FALSE(reader.open(file));
  char buffer[16] = {};
  std::size_t n = 0;
  ASSERT_FALSE(reader.read(buffer, 2, n));
  ASSERT_EQ(std::string(buffer, n), "re");
  // From "recreated\n", offset 4 gives "eated\n": six bytes, fewer than the 16 asked for.
  ASSERT_FALSE(reader.read_at(4, buffer, sizeof buffer, n));
  EXPECT_EQ(std::string(buffer, n), "eated\n") << "short at the end";
  ASSERT_FALSE(reader.read(buffer, sizeof buffer, n));
  // The read position stayed at 2 after read_at, so the next read gives "created\n".
  EXPECT_EQ(std::string(buffer, n), "created\n");
}

}  // namespace
}  // namespace kestrum::platform
