// Each step of putting an executable under its name, failed in turn: the
// name always ends up holding a complete executable, the old one or the new.
#include "service/replace_executable.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOld = "the old executable, complete";
constexpr std::string_view kNew = "the new executable, complete as well";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

enum class Fail { Nothing, CopyMidway, Flush, MoveAside, Rename, RenameAgain };

// The system's steps with one of them failing: a copy that stops halfway, a
// flush that fails after every byte was written, or a refused rename (the
// first one of the new file, or the second after the target moved aside).
service::ReplaceSteps failing_at(Fail fail, bool target_busy, const fs::path& target) {
  service::ReplaceSteps steps = service::system_replace_steps();
  const service::ReplaceSteps real = steps;
  const auto refused = std::make_error_code(std::errc::permission_denied);
  auto renames_of_new = std::make_shared<int>(0);
  steps.copy_flushed = [=](const fs::path& from, const fs::path& to) -> std::error_code {
    if (fail == Fail::CopyMidway) {
      write(to, read(from).substr(0, 5));
      return std::make_error_code(std::errc::no_space_on_device);
    }
    const std::error_code ec = real.copy_flushed(from, to);
    if (!ec && fail == Fail::Flush) return std::make_error_code(std::errc::io_error);
    return ec;
  };
  steps.rename = [=](const fs::path& from, const fs::path& to) -> std::error_code {
    const bool of_new = to == target && from.extension() == ".new";
    if (from == target && fail == Fail::MoveAside) return refused;
    if (of_new) {
      const int n = ++*renames_of_new;
      // A running program's file cannot be replaced in place.
      if (target_busy && n == 1 && fs::exists(target)) return refused;
      if (fail == Fail::Rename && n == 1) return refused;
      if (fail == Fail::RenameAgain && n == 2) return refused;
    }
    return real.rename(from, to);
  };
  return steps;
}

TEST(ReplaceExecutable, AFailureAtAnyStepLeavesACompleteExecutableUnderTheName) {
  using Step = service::ReplaceFailure::Step;
  struct Case {
    const char* what;
    bool aside;         // the old file is moved to "old" first
    bool only_if_busy;  // ... only when it cannot be replaced in place
    bool busy;
    Fail fail;
    std::optional<Step> failed_step;
    std::vector<std::string> files;  // in the folder afterwards
  } cases[] = {
      // The update's swap: the running file always goes to "old".
      {"swap", true, false, true, Fail::Nothing, std::nullopt, {"app.exe", "app.old"}},
      {"swap, copy cut short", true, false, true, Fail::CopyMidway, Step::Copy, {"app.exe"}},
      {"swap, flush fails", true, false, true, Fail::Flush, Step::Copy, {"app.exe"}},
      {"swap, move aside refused", true, false, true, Fail::MoveAside, Step::MoveAside, {"app.exe"}},
      {"swap, rename refused", true, false, true, Fail::Rename, Step::Rename, {"app.exe"}},
      // The backup: renamed over the previous one.
      {"backup", false, false, false, Fail::Nothing, std::nullopt, {"app.exe"}},
      {"backup, copy cut short", false, false, false, Fail::CopyMidway, Step::Copy, {"app.exe"}},
      {"backup, flush fails", false, false, false, Fail::Flush, Step::Copy, {"app.exe"}},
      {"backup, rename refused", false, false, false, Fail::Rename, Step::Rename, {"app.exe"}},
      // The install: in place, or aside when a service runs from the file.
      {"install", true, true, false, Fail::Nothing, std::nullopt, {"app.exe"}},
      {"install over a busy file", true, true, true, Fail::Nothing, std::nullopt, {"app.exe", "app.old"}},
      {"install, copy cut short", true, true, true, Fail::CopyMidway, Step::Copy, {"app.exe"}},
      {"install, busy file cannot move aside", true, true, true, Fail::MoveAside, Step::Rename, {"app.exe"}},
      {"install, retry after moving aside refused", true, true, true, Fail::RenameAgain, Step::Rename, {"app.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path source = dir.path() / "source";
    fs::create_directories(dir.path() / "bin");
    const fs::path target = dir.path() / "bin" / "app.exe";
    write(source, kNew);
    write(target, kOld);
    const service::Replacement replacement{.source = source,
                                           .target = target,
                                           .aside = c.aside ? std::optional(dir.path() / "bin" / "app.old")
                                                            : std::nullopt,
                                           .aside_only_when_busy = c.only_if_busy};
    const std::optional<service::ReplaceFailure> failed =
        service::replace_executable(replacement, failing_at(c.fail, c.busy, target));
    EXPECT_EQ(failed ? std::optional(failed->step) : std::nullopt, c.failed_step);
    EXPECT_EQ(read(target), c.failed_step ? kOld : kNew);
    EXPECT_EQ(names_in(dir.path() / "bin"), c.files) << "no partial sibling is left";
    if (c.files.size() == 2) EXPECT_EQ(read(dir.path() / "bin" / "app.old"), kOld);
    EXPECT_EQ(read(source), kNew);
  }
}

TEST(ReplaceExecutable, TheNewFileIsAFlushedCopyWithTheSourcesPermissions) {
  TempDir dir;
  const fs::path source = dir.path() / "source";
  const fs::path target = dir.path() / "app.exe";
  write(source, kNew);
  fs::permissions(source, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_FALSE(service::replace_executable({.source = source, .target = target}));
  EXPECT_EQ(read(target), kNew);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // A missing source changes nothing.
  write(target, kOld);
  const auto failed = service::replace_executable({.source = dir.path() / "gone", .target = target});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, service::ReplaceFailure::Step::Copy);
  EXPECT_EQ(read(target), kOld);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"app.exe", "source"}));
}

}  // namespace
}  // namespace kestrum::test
