// Device identifier resolution: registry value, then the kept file, then a
// new identifier that is stored for next time.
#include <gtest/gtest.h>

#include "temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "session/device_id.h"
#include "log_capture.h"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder as the data root, so a file written by one test never
// feeds resolution in another.
class DeviceIdTest : public ::testing::Test {
 protected:
  // Builds sources whose first member is a callable that returns the given GUID each time it is
  // asked; with the default of no GUID, resolution goes straight to the kept file.
  DeviceIdSources sources(std::optional<std::string> guid = std::nullopt) {
    return {[guid] { return guid; }, dir_};
  }
  // The path that resolution is expected to read and write, under the data root passed in the
  // sources.
  fs::path file() const { return dir_ / "Kestrum" / ".device-id"; }
  void write_file(const std::string& bytes) {
    fs::create_directories(file().parent_path());
    // Binary mode keeps the bytes exactly as given, so the trimming tests see their own "\r\n" and
    // spaces.
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  // Returns the whole file byte for byte, so tests can check that storing added no line end.
  std::string read_back() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test::TempDir temp_{"kestrum-devid"};
  // A reference into temp_ that is valid only because temp_ is declared first and is therefore
  // built before it.
  const fs::path& dir_ = temp_.path();
};

// Accepts only lowercase, hyphenated UUIDs with version 4 at index 14 and a variant of 8, 9, a or
// b at index 19.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36 || s[14] != '4') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : std::string("0123456789abcdef").find(s[i]) == std::string::npos) return false;
  }
  return std::string("89ab").find(s[19]) != std::string::npos;
}

TEST_F(DeviceIdTest, MachineGuidWinsAndLeavesTheFileAlone) {
  write_file("kept-id");
  EXPECT_EQ(resolve_device_id(sources("4c4c4544-0042-3510-8052-b4c04f4e4b32")),
            "win-4c4c4544-0042-3510-8052-b4c04f4e4b32");
  // The kept file is unchanged, so a usable machine GUID neither reads nor overwrites it.
  EXPECT_EQ(read_back(), "kept-id");
}

TEST_F(DeviceIdTest, ShortMachineGuidFallsBackToTheFile) {
  write_file("kept-id");
  EXPECT_EQ(resolve_device_id(sources("01234567890123456789")), "kept-id");  // 20 bytes: too short
  EXPECT_EQ(resolve_device_id(sources(std::nullopt)), "kept-id");
}

TEST_F(DeviceIdTest, KeptFileIsTrimmed) {
  for (const std::string& content : {std::string("abc-123\n"), std::string("  abc-123 \r\n"), std::string("abc-123")}) {
    write_file(content);
    EXPECT_EQ(resolve_device_id(sources()), "abc-123") << content;
  }
  // 99 bytes are still taken as they are, while the next test shows that 100 are replaced.
  write_file(std::string(99, 'x'));
  EXPECT_EQ(resolve_device_id(sources()), std::string(99, 'x'));
}

TEST_F(DeviceIdTest, UnusableFileIsReplacedByANewIdentifier) {
  for (const std::string& content : {std::string(""), std::string(" \n\t"), std::string(100, 'x'),
                                     std::string("bad \xC3\x28 utf8")}) {
    write_file(content);
    const std::string id = resolve_device_id(sources());
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    EXPECT_EQ(read_back(), id) << "stored without a line end";
    // The second call reads the stored file back rather than generating a new identifier.
    EXPECT_EQ(resolve_device_id(sources()), id) << "and used next time";
  }
}

TEST_F(DeviceIdTest, MissingFileIsCreatedWithItsFolder) {
  test::LogCapture log;
  const std::string id = resolve_device_id(sources());
  EXPECT_TRUE(is_uuid_v4(id));
  EXPECT_EQ(read_back(), id);
  EXPECT_TRUE(log.has("kestrum_agent::device_id", "INFO", "Generated new device ID, persisting to " + file().string()));
}

TEST_F(DeviceIdTest, UnwritableFolderGivesANewIdentifierEachTime) {
  // A file where the folder should be: no one can create the folder.
  std::ofstream(dir_ / "Kestrum") << "not a folder";
  test::LogCapture log;
  const std::string a = resolve_device_id(sources());
  const std::string b = resolve_device_id(sources());
  // With nowhere to store it, each call generates a new identifier, so two calls differ and each
  // logs its own warning.
  EXPECT_NE(a, b);
  int warnings = 0;
  for (const std::string& line : log.of("kestrum_agent::device_id"))
    warnings += line.rfind("WARN Failed to persist device ID: ", 0) == 0;
  EXPECT_EQ(warnings, 2);
}

TEST_F(DeviceIdTest, ProgramDataVariableChoosesTheFolder) {
  ::setenv("ProgramData", dir_.c_str(), 1);
  // program_data follows the variable while it is set; once the variable is unset, the folder is
  // something else.
  EXPECT_EQ(system_device_id_sources().program_data, dir_);
  ::unsetenv("ProgramData");
  EXPECT_NE(system_device_id_sources().program_data, dir_);
}

}  // namespace
}  // namespace kestrum
