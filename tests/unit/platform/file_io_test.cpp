#include "platform/file_io.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrum::platform {
namespace {

namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
 protected:
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }
  test::TempDir temp_{"kestrum-file-io"};
  const fs::path& dir_ = temp_.path();
};

TEST_F(FileIo, ReplaceCreatesAndReplacesWholeContentWithoutLeftovers) {
  const fs::path file = dir_ / "agent.toml";
  ASSERT_FALSE(replace_file(file, std::string(10000, 'a')));
  ASSERT_FALSE(replace_file(file, "short\n"));
  std::string text;
  ASSERT_FALSE(read_file(file, text));
  EXPECT_EQ(text, "short\n");
  ASSERT_FALSE(replace_file(file, ""));
  ASSERT_FALSE(read_file(file, text));
  EXPECT_EQ(text, "");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileIo, ReplaceKeepsTheModeOfTheFileItReplaces) {
  const fs::path file = dir_ / "agent.toml";
  ASSERT_FALSE(replace_file(file, "a"));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_FALSE(replace_file(file, "b"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileIo, FailuresLeaveTheOldStateAndNoTemporaryFile) {
  fs::create_directories(dir_ / "sub");
  EXPECT_EQ(replace_file(dir_ / "missing" / "a.toml", "x"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(replace_file(dir_ / "sub", "x"), std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  EXPECT_EQ(entries(), 1u);

  std::string text;
  EXPECT_EQ(read_file(dir_ / "sub", text), std::errc::is_a_directory);
  EXPECT_EQ(read_file(dir_ / "none", text), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file("", text), std::errc::no_such_file_or_directory);
}

// What the log upload tells a file by: its identity stays while the file is
// appended to or cut in place and changes when another file takes its name,
// even one made right after the first was deleted (which may get its inode
// number); a read at an offset leaves the reading position alone.
TEST_F(FileIo, ReaderIdentityAndReadAt) {
  const fs::path file = dir_ / "agent.log";
  std::ofstream(file, std::ios::binary) << "first line\n";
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
  EXPECT_EQ(identity_of(), original) << "cut and written in place";
  std::ofstream(dir_ / "other", std::ios::binary) << "other\n";
  fs::rename(dir_ / "other", file);
  const std::string replaced = identity_of();
  EXPECT_NE(replaced, original) << "replaced";
  fs::remove(file);
  std::ofstream(file, std::ios::binary) << "recreated\n";
  EXPECT_NE(identity_of(), replaced) << "deleted and made again";

  FileReader reader;
  ASSERT_FALSE(reader.open(file));
  char buffer[16] = {};
  std::size_t n = 0;
  ASSERT_FALSE(reader.read(buffer, 2, n));
  ASSERT_EQ(std::string(buffer, n), "re");
  ASSERT_FALSE(reader.read_at(4, buffer, sizeof buffer, n));
  EXPECT_EQ(std::string(buffer, n), "eated\n") << "short at the end";
  ASSERT_FALSE(reader.read(buffer, sizeof buffer, n));
  EXPECT_EQ(std::string(buffer, n), "created\n");
}

}  // namespace
}  // namespace kestrum::platform
