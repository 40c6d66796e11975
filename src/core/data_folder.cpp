#include "core/data_folder.h"

#include <chrono>
#include <thread>
#include <vector>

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
  return claim_untrusted_name(
      held.path, [&held](const std::filesystem::path& to) { return platform::move_held_aside(held, to); }, aside);
}

Error not_moved(const std::filesystem::path& dir, std::string_view why, std::error_code ec) {
  return Error(fmt::format("Data folder {} is {} and could not be moved aside: {}", platform::path_text(dir), why,
                           Error::from_system(ec).message()));
}

// A folder others could write to may hold what they left for the agent to
// use (a link under the day's log name, an agent-id.txt or state file of
// their own). Entries of untrusted owners go into one folder beside `root`,
// made when the first is found; trusted folders are searched through.
class EntrySweep {
 public:
  EntrySweep(const std::filesystem::path& root, Taken& taken) : root_(root), taken_(taken) {}

  void sweep(const std::filesystem::path& folder) {
    // The names are read first: moving while listing may skip entries.
    std::vector<std::filesystem::path> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path());
    if (ec) {
      taken_.entry_failures.push_back(fmt::format("Failed to list {}: {}", platform::path_text(folder),
                                                  Error::from_system(ec).message()));
      return;
    }
    for (const std::filesystem::path& entry : names) {
      platform::PathFacts facts;
      if (std::error_code inspected = platform::inspect_path(entry, facts)) {
        taken_.entry_failures.push_back(fmt::format("Failed to inspect {}: {}", platform::path_text(entry),
                                                    Error::from_system(inspected).message()));
        continue;
      }
      if (!facts.exists) continue;
      if (!facts.trusted_owner) {
        move(entry, fmt::format("{}owned by {}", facts.link ? "a link or junction " : "", facts.owner));
        continue;
      }
      if (facts.directory && !facts.link) sweep(entry);
    }
  }

 private:
  void move(const std::filesystem::path& entry, std::string because) {
    const std::filesystem::path to = holder() / entry.lexically_relative(root_);
    std::error_code ec = holder_error_;
    if (!ec && to.parent_path() != holder_) std::filesystem::create_directories(to.parent_path(), ec);
    if (!ec) ec = platform::move_aside(entry, to);
    if (ec) {
      taken_.entry_failures.push_back(fmt::format("{} ({}) could not be moved out of the data folder: {}",
                                                  platform::path_text(entry), because, Error::from_system(ec).message()));
      return;
    }
    taken_.moved_entries.push_back({entry, to, std::move(because)});
  }

  const std::filesystem::path& holder() {
    if (holder_.empty() && !holder_error_)
      holder_error_ = claim_untrusted_name(
          root_, [](const std::filesystem::path& p) { return platform::create_protected_folder(p, kFolderSddl); },
          holder_);
    return holder_;
  }

  const std::filesystem::path& root_;
  Taken& taken_;
  std::filesystem::path holder_;
  std::error_code holder_error_;
};

}  // namespace

std::error_code claim_untrusted_name(const std::filesystem::path& path,
                                     const std::function<std::error_code(const std::filesystem::path&)>& claim,
                                     std::filesystem::path& claimed) {
  const CivilTime t = to_civil(std::chrono::system_clock::now());
  // No colons: they may not appear in Windows file names.
  const std::string stamp =
      fmt::format("{}.untrusted-{:04}{:02}{:02}T{:02}{:02}{:02}Z", path.filename().string(), t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
  std::error_code ec;
  for (int n = 1; n <= kAsideNames; ++n) {
    const std::filesystem::path name = path.parent_path() / (n == 1 ? stamp : fmt::format("{}-{}", stamp, n));
    ec = claim(name);
    if (!ec) {
      claimed = name;
      return {};
    }
    if (!already_exists(ec)) break;
  }
  return ec;
}

Result<Taken> take(const std::filesystem::path& dir, const TakeHooks& hooks, const Timings& timings) {
  Taken taken{.dir = dir};
  const std::shared_ptr<void> ordered =
      platform::order_takes(dir, timings.data_folder_turn_limit, timings.data_folder_turn_poll);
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
      // A list that cannot be read counts as one that was not there.
      bool was_protected = false;
      (void)platform::has_protection(dir, kFolderSddl, was_protected);
      if (std::error_code ec = platform::protect_path(dir, kFolderSddl)) {
        taken.protect_failure = fmt::format("Failed to protect {}: {}", platform::path_text(dir),
                                            Error::from_system(ec).message());
        return taken;
      }
      // Only now that no one else may add to it.
      if (!was_protected) EntrySweep(dir, taken).sweep(dir);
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
      if (ec == std::errc::resource_unavailable_try_again) std::this_thread::sleep_for(timings.data_folder_held_pause);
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
  for (const Taken::MovedEntry& moved : taken.moved_entries)
    logging::warn(kTarget, "Data folder {} held {} ({}); moved to {}", platform::path_text(taken.dir),
                  platform::path_text(moved.from), moved.because, platform::path_text(moved.to));
  for (const std::string& failure : taken.entry_failures) logging::warn(kTarget, "{}", failure);
}

bool usable_as_is(const std::filesystem::path& dir) {
  platform::PathFacts facts;
  return !platform::inspect_path(dir, facts) && facts.exists && facts.directory && !facts.link && facts.trusted_owner;
}

std::error_code protect_credentials(const std::filesystem::path& file) {
  return platform::protect_path(file, kCredentialFileSddl);
}

}  // namespace kestrum::data_folder
