/*
 * Replaces a file under its name in steps that can each be undone. The source is copied and
 * flushed into a uniquely named sibling, then renamed over the target. When an aside path is
 * given, the existing target is moved there either first or only after the rename fails, and it is
 * moved back if the final rename still fails. ReplaceSteps carries the file operations, so
 * system_replace_steps gives the real ones and tests can inject failures.
 */
#include "service/replace_executable.h"

#include "platform/file_io.h"
#include "session/device_id.h"

namespace kestrum::service {

namespace fs = std::filesystem;

ReplaceSteps system_replace_steps() {
  ReplaceSteps steps;
  steps.copy_flushed = [](const fs::path& from, const fs::path& to) { return platform::copy_to_new_file(from, to); };
  steps.rename = [](const fs::path& from, const fs::path& to) { return platform::rename_replacing(from, to); };
  // Removal errors are ignored; it only cleans up a sibling that may not exist.
  steps.remove = [](const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
  };
  return steps;
}

std::optional<ReplaceFailure> replace_executable(const Replacement& r, const ReplaceSteps& steps) {
  using Step = ReplaceFailure::Step;
  // A name of its own in the target's folder: the rename stays on one volume.
  fs::path name = r.target.filename();
  // A fresh UUID keeps concurrent or leftover siblings from colliding, for example
  // "kestrum-agent.exe.<uuid>.new".
  name += "." + new_uuid_v4_text() + ".new";
  const fs::path sibling = r.target.parent_path() / name;
  if (std::error_code ec = steps.copy_flushed(r.source, sibling)) {
    steps.remove(sibling);
    return ReplaceFailure{Step::Copy, ec};
  }
  std::error_code exists_ec;
  // symlink_status looks at the name itself, so a dangling link still counts as present. An error
  // counts as absent.
  const bool present = fs::exists(fs::symlink_status(r.target, exists_ec));
  bool moved = false;
  if (r.aside && present && !r.aside_only_when_busy) {
    if (std::error_code ec = steps.rename(r.target, *r.aside)) {
      steps.remove(sibling);
      return ReplaceFailure{Step::MoveAside, ec};
    }
    moved = true;
  }
  // Example: with aside_only_when_busy set, a first rename that fails because the target is
  // running leads to the target being moved aside and one more attempt.
  std::error_code ec = steps.rename(sibling, r.target);
  if (ec && r.aside && present && !moved) {
    // A running program's file: move it out of the way and try once more.
    if (!steps.rename(r.target, *r.aside)) {
      moved = true;
      ec = steps.rename(sibling, r.target);
    }
  }
  if (!ec) return std::nullopt;
  // Puts the old file back under the target's name before reporting the failure.
  if (moved) (void)steps.rename(*r.aside, r.target);
  steps.remove(sibling);
  return ReplaceFailure{Step::Rename, ec};
}

}  // namespace kestrum::service
