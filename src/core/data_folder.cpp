#include "core/data_folder.h"

#include <chrono>

#include <fmt/format.h>

#include "core/logging.h"
#include "platform/dir_security.h"
#include "platform/timefmt.h"
#include "platform/utf8.h"

namespace kestrum::data_folder {

namespace {

constexpr std::string_view kTarget = "kestrum_agent::service::windows";

// A user may create the name again between the move aside and the creation;
// each round moves his new one aside too, a few times, then gives up.
constexpr int kTakeRounds = 3;
constexpr int kAsideNames = 10;

std::string untrusted_reason(const platform::PathFacts& facts) {
  if (facts.link) return "a link or junction";
  if (!facts.directory) return "not a folder";
  return fmt::format("owned by {}", facts.owner);
}

bool already_exists(std::error_code ec) { return ec == std::errc::file_exists; }

// Moves what is at `dir` to a free "<name>.untrusted-<UTC time>" beside it.
Result<std::filesystem::path> move_aside(const std::filesystem::path& dir, std::string_view why) {
  const CivilTime t = to_civil(std::chrono::system_clock::now());
  // No colons: they may not appear in Windows file names.
  const std::string stamp =
      fmt::format("{}.untrusted-{:04}{:02}{:02}T{:02}{:02}{:02}Z", dir.filename().string(), t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
  std::error_code ec;
  for (int n = 1; n <= kAsideNames; ++n) {
    const std::filesystem::path aside = dir.parent_path() / (n == 1 ? stamp : fmt::format("{}-{}", stamp, n));
    ec = platform::move_aside(dir, aside);
    if (!ec) return aside;
    if (!already_exists(ec)) break;
  }
  return Error(fmt::format("Data folder {} is {} and could not be moved aside: {}", platform::path_text(dir), why,
                           Error::from_system(ec).message()));
}

}  // namespace

Result<Taken> take(const std::filesystem::path& dir) {
  Taken taken{.dir = dir};
  for (int round = 0; round < kTakeRounds; ++round) {
    platform::PathFacts facts;
    if (std::error_code ec = platform::inspect_path(dir, facts))
      return Error::from_system(ec).context(fmt::format("Failed to inspect data folder {}", platform::path_text(dir)));
    if (!facts.exists) {
      const std::error_code created = platform::create_protected_folder(dir, kFolderSddl);
      if (!created) return taken;
      if (already_exists(created)) continue;  // made meanwhile: look again
      return Error::from_system(created).context(fmt::format("Failed to create data folder {}", platform::path_text(dir)));
    }
    if (facts.directory && !facts.link && facts.trusted_owner) {
      if (std::error_code ec = platform::protect_path(dir, kFolderSddl)) {
        taken.protect_failure = fmt::format("Failed to protect {}: {}", platform::path_text(dir),
                                            Error::from_system(ec).message());
        return taken;
      }
      // The key is protected only when a trusted owner wrote it: giving a
      // planted file to Administrators would make it trusted.
      const std::filesystem::path config = dir / "agent.toml";
      platform::PathFacts file;
      if (!platform::inspect_path(config, file) && file.exists && !file.link && file.trusted_owner)
        if (std::error_code ec = protect_credentials(config))
          taken.protect_failure = fmt::format("Failed to protect {}: {}", platform::path_text(config),
                                              Error::from_system(ec).message());
      return taken;
    }
    const std::string why = untrusted_reason(facts);
    Result<std::filesystem::path> aside = move_aside(dir, why);
    if (!aside) return std::move(aside).error();
    taken.moved_aside = std::move(*aside);
    taken.untrusted_because = why;
  }
  return Error(fmt::format("Data folder {} could not be made the agent's own: it was made again each time it was moved "
                           "aside",
                           platform::path_text(dir)));
}

void report(const Taken& taken) {
  if (taken.moved_aside)
    logging::warn(kTarget, "Data folder {} is {}; moved aside to {} and created anew", platform::path_text(taken.dir),
                  taken.untrusted_because, platform::path_text(*taken.moved_aside));
  if (taken.protect_failure) logging::warn(kTarget, "{}", *taken.protect_failure);
}

bool usable_as_is(const std::filesystem::path& dir) {
  platform::PathFacts facts;
  return !platform::inspect_path(dir, facts) && facts.exists && facts.directory && !facts.link && facts.trusted_owner;
}

std::error_code protect_credentials(const std::filesystem::path& file) {
  return platform::protect_path(file, kCredentialFileSddl);
}

}  // namespace kestrum::data_folder
