/*
 * Tests the rule that decides, from a root certificate's stored properties, whether it may vouch
 * for servers, and the conversion of Windows FILETIME counts to system time.
 */
#include "platform/root_properties.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::platform {
namespace {

using namespace std::chrono;

const std::string kServer = kServerAuthUsage;
const std::string kCodeSigning = "1.3.6.1.5.5.7.3.3";
const std::string kClient = "1.3.6.1.5.5.7.3.2";
using Usages = std::vector<std::string>;

TEST(RootProperties, OnlyWhatTheStoreLeavesForServersVouchesForThem) {
  const sys_seconds now = sys_days(2026y / 12 / 13) + 20h;
  // past is one day before now, and future is one year after it.
  const auto past = now - 24h, future = now + 24h * 365;
  struct Case {
    const char* name;
    RootProperties root;
    bool vouches;
  };
  // With no purposes listed the root vouches, but an empty purpose list does not. A disallow time
  // at or before the check time ends vouching, unless the disallowed purposes list names only
  // other uses; an empty disallowed purposes list disallows everything.
  const Case cases[] = {
      {"no properties", {}, true},
      {"code signing only", {.purposes = Usages{kCodeSigning}}, false},
      {"no purposes at all", {.purposes = Usages{}}, false},
      {"server among others", {.purposes = Usages{kClient, kServer, kCodeSigning}}, true},
      {"disallowed since yesterday", {.disallowed_after = past}, false},
      {"disallowed from this very second", {.disallowed_after = now}, false},
      {"disallowed from next year", {.disallowed_after = future}, true},
      {"disallowed for code signing only",
       {.disallowed_after = past, .disallowed_purposes = Usages{kCodeSigning}},
       true},
      {"disallowed for servers",
       {.disallowed_after = past, .disallowed_purposes = Usages{kCodeSigning, kServer}},
       false},
      {"disallowed, an empty list beside", {.disallowed_after = past, .disallowed_purposes = Usages{}}, false},
      {"for servers, but disallowed", {.purposes = Usages{kServer}, .disallowed_after = past}, false},
      // Beyond what a clock in nanoseconds can count (FILETIME reaches 30828).
      {"disallowed from year 30000", {.disallowed_after = sys_days(30000y / 1 / 1)}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vouches_for_servers(c.root, now + 500ms), c.vouches) << c.name;
}

TEST(RootProperties, FiletimesAreReadToTheSecond) {
  EXPECT_EQ(from_filetime(116'444'736'000'000'000), sys_days(1970y / 1 / 1));
  // FILETIME counts 100-nanosecond ticks, and 116'444'736'000'000'000 is the Unix epoch. Adding
  // 9'999'999 ticks, just under a second, still reads as the same second, so fractions are
  // dropped.
  EXPECT_EQ(from_filetime(116'444'736'009'999'999), sys_days(1970y / 1 / 1));
  EXPECT_EQ(from_filetime(0), sys_days(1601y / 1 / 1));
  // 2026-12-13 20:00:00 UTC, as Windows writes it.
  EXPECT_EQ(from_filetime(134'416'656'000'000'000), sys_days(2026y / 12 / 13) + 20h);
  // The largest count must land beyond the year-30000 point rather than wrap around.
  EXPECT_GT(from_filetime(UINT64_MAX), sys_days(30000y / 1 / 1));
}

}  // namespace
}  // namespace kestrum::platform
