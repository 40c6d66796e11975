// Putting a new executable (or its backup) under a name in one piece: the
// bytes go to a sibling in the same folder and are flushed to disk before a
// rename publishes them, so a crash, a power loss or a full disk leaves the
// old file or the new one under the name, never a partial copy; a failed step
// puts back what was there.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

namespace kestrum::service {

// The file steps a replacement takes; tests inject failures into them.
struct ReplaceSteps {
  // Copies into a new file and flushes it; removes it again on failure.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> copy_flushed;
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<void(const std::filesystem::path&)> remove;
};

ReplaceSteps system_replace_steps();

struct Replacement {
  std::filesystem::path source;
  std::filesystem::path target;
  // Where the file under the target's name is moved first (a running
  // program's file cannot be replaced, only renamed); nothing: the new file
  // is renamed over it.
  std::optional<std::filesystem::path> aside;
  // Moves it aside only when the new file cannot be renamed over it.
  bool aside_only_when_busy = false;
};

struct ReplaceFailure {
  enum class Step { Copy, MoveAside, Rename };
  Step step = Step::Copy;
  std::error_code error;
};

// Nothing on success; on failure the step and its error, with the target's
// name holding what it held before.
std::optional<ReplaceFailure> replace_executable(const Replacement& replacement,
                                                 const ReplaceSteps& steps = system_replace_steps());

}  // namespace kestrum::service
