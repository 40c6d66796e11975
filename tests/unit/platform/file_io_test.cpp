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

}  // namespace
}  // namespace kestrum::platform
