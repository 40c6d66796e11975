#include "core/data_folder.h"

#include <chrono>
#include <thread>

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
// The other service may be taking the folder at the same moment: what was
// inspected may be gone, or held for its move, by the time this one moves
// it. Each such time the path is looked at again, a bounded number of times.
constexpr int kLooks = 20;
// How long another take holds what it moves: a moment.
constexpr std::chrono::milliseconds kHeldPause{25};

std::string untrusted_reason(const platform::PathFacts& facts) {
  if (facts.link) return "a link or junction";
  if (!facts.directory) return "not a folder";
  return fmt::format("owned by {}", facts.owner);
}

bool trusted_folder(const platform::PathFacts& facts) {
  return facts.exists && facts.directory && !facts.link && facts.trusted_owner;
}

bool already_exists(std::error_code ec) { return ec == std::errc::file_exists; }

// Changed since it was held (moved or removed), or held by another take:
// what is at the path is to be looked at again.
bool look_again(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::resource_unavailable_try_again;
}

// Moves the held object to a free "<name>.untrusted-<UTC time>" beside it.
std::error_code move_aside(const platform::HeldPath& held, std::filesystem::path& aside) {
  const std::filesystem::path& dir = held.path;
  const CivilTime t = to_civil(std::chrono::system_clock::now());
  // No colons: they may not appear in Windows file names.
  const std::string stamp =
      fmt::format("{}.untrusted-{:04}{:02}{:02}T{:02}{:02}{:02}Z", dir.filename().string(), t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
  std::error_code ec;
  for (int n = 1; n <= kAsideNames; ++n) {
    aside = dir.parent_path() / (n == 1 ? stamp : fmt::format("{}-{}", stamp, n));
    ec = platform::move_held_aside(held, aside);
    if (!already_exists(ec)) break;
  }
  return ec;
}

Error not_moved(const std::filesystem::path& dir, std::string_view why, std::error_code ec) {
  return Error(fmt::format("Data folder {} is {} and could not be moved aside: {}", platform::path_text(dir), why,
                           Error::from_system(ec).message()));
}

}  // namespace

Result<Taken> take(const std::filesystem::path& dir, const TakeHooks& hooks) {
  Taken taken{.dir = dir};
  const std::shared_ptr<void> ordered = platform::order_takes(dir);
  int moves = 0;
  std::string why;
  std::error_code last;
  for (int look = 0; look < kLooks; ++look) {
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
    if (moves == kTakeRounds)
      return Error(fmt::format("Data folder {} could not be made the agent's own: it was made again each time it was "
                               "moved aside",
                               platform::path_text(dir)));
    // Only an untrusted object is held for its move: holding a trusted
    // folder so would let anyone who keeps it open stop the services.
    platform::HeldPath held;
    std::error_code ec = platform::hold_path(dir, held);
    why = untrusted_reason(ec ? facts : held.facts);
    if (!ec && (!held.facts.exists || trusted_folder(held.facts))) continue;  // changed meanwhile
    std::filesystem::path aside;
    if (!ec) {
      if (hooks.before_move) hooks.before_move();
      ec = move_aside(held, aside);
    }
    if (look_again(ec)) {
      last = ec;
      if (ec == std::errc::resource_unavailable_try_again) std::this_thread::sleep_for(kHeldPause);
      continue;
    }
    if (ec) return not_moved(dir, why, ec);
    // The reason is that of what was held, and so of what moved.
    taken.moved_aside = std::move(aside);
    taken.untrusted_because = why;
    ++moves;
  }
  if (last) return not_moved(dir, why, last);
  return Error(fmt::format("Data folder {} could not be made the agent's own: it changed each time it was looked at",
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
