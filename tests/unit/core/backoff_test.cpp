/*
 * These tests cover the backoff routines: the SipHash functions they draw on, ceiling_for and
 * delay_for under the default Schedule, and after_session and next_attempt, which move the attempt
 * counter. The reference vectors pin the hash, and the delay table pins exact delays for three
 * fixed nanosecond inputs, so any change to the rounds, the key or the draw shows up as changed
 * numbers. Apart from the table, the tests check that each delay lies between 1 and the ceiling,
 * that the counter resets after a session longer than 60 s, and that it saturates at the uint32_t
 * maximum.
 */
#include "core/backoff.h"

#include <array>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::backoff {
namespace {

// Builds the message bytes 0, 1, ... n-1. No case here is longer than 63 bytes, so the uint8_t
// count never wraps.
std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  std::iota(m.begin(), m.end(), std::uint8_t{0});
  return m;
}

TEST(SipHash, ReferenceVectors) {
  // SipHash-2-4 under the key 00..0f (the reference paper's vectors) checks the
  // rounds and the tail handling of the generic routine.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  struct Case24 {
    std::size_t length;
    std::uint64_t hash;
  };
  // Lengths 0, 1, 7, 8, 15 and 63 cover the empty message, partial tails and whole 8-byte blocks.
  for (const Case24& c : {Case24{0, 0x726fdb47dd0e0e31ULL}, Case24{1, 0x74f839c593dc67fdULL},
                          Case24{7, 0xab0200f58b01d137ULL}, Case24{8, 0x93f5f5799a932462ULL},
                          Case24{15, 0xa129ca6149be45e5ULL}, Case24{63, 0x958a324ceb064572ULL}})
    EXPECT_EQ(siphash(2, 4, k0, k1, counting_bytes(c.length)), c.hash) << "length " << c.length;

  // SipHash-1-3 under the all-zero key, message 00..n-1.
  const std::array<std::uint64_t, 17> zero_key_13 = {
      0xd1fba762150c532cULL, 0x68a914128e01e473ULL, 0x010bac45c41e3669ULL, 0x4d4c9a4a8ef6e0adULL,
      0x7cc43f98813e4dbdULL, 0x5abe2169dff36275ULL, 0xe3c25f87624f1cdbULL, 0x2f098ab0c751325aULL,
      0xead411e67ebe2eeaULL, 0x75927f9d95124362ULL, 0xaf9f77a65ab51a1dULL, 0xfe64ce8b6617fcffULL,
      0xa6baf4fb0f9fe1c2ULL, 0xa0cf3211850f8e0dULL, 0x7f86049379fbfe67ULL, 0xf30eb725bb91c9eaULL,
      0x8972188433a5c5b7ULL};
  for (std::size_t n = 0; n < zero_key_13.size(); ++n)
    EXPECT_EQ(siphash13(0, 0, counting_bytes(n)), zero_key_13[n]) << "length " << n;
}

TEST(Backoff, DelayTableForFixedNanoseconds) {
  struct Row {
    std::uint32_t attempt;
    std::uint64_t ceiling;
    std::uint64_t delay_at_0ns, delay_at_123456789ns, delay_at_999999999ns;
  };
  // The ceiling doubles from 5 with each attempt and is capped at 300 from attempt 6, where 5 *
  // 2^6 = 320 would pass it.
  const Row rows[] = {
      {0, 5, 1, 1, 3},         {1, 10, 8, 9, 1},        {2, 20, 14, 14, 8},      {3, 40, 23, 18, 16},
      {4, 80, 62, 9, 74},      {5, 160, 137, 79, 148},  {6, 300, 169, 35, 90},   {7, 300, 282, 56, 99},
      {8, 300, 1, 153, 201},   {9, 300, 89, 82, 225},   {10, 300, 219, 297, 279}, {11, 300, 235, 175, 11},
      {12, 300, 184, 133, 131},
  };
  const Schedule schedule;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.attempt);
    EXPECT_EQ(ceiling_for(r.attempt, schedule), r.ceiling);
    EXPECT_EQ(delay_for(0, r.attempt, r.ceiling), r.delay_at_0ns);
    EXPECT_EQ(delay_for(123456789, r.attempt, r.ceiling), r.delay_at_123456789ns);
    EXPECT_EQ(delay_for(999999999, r.attempt, r.ceiling), r.delay_at_999999999ns);
  }
}

TEST(Backoff, DelayIsNeverZeroAndNeverAboveTheCeiling) {
  // SipHash-1-3 of (6, 0) is a multiple of 6: the draw would be 0.
  ASSERT_EQ(siphash13(0, 0, std::array<std::uint8_t, 8>{6, 0, 0, 0, 0, 0, 0, 0}) % 6, 0u);
  // The draw is zero here, yet delay_for still returns 1, so a zero draw is never returned as the
  // delay.
  EXPECT_EQ(delay_for(6, 0, 5), 1u);
  for (std::uint32_t ns = 0; ns < 2000; ns += 7)
    for (std::uint32_t attempt : {0u, 1u, 5u, 11u}) {
      // Attempts 0, 1, 5 and 11 span the doubling ceilings and the cap.
      const std::uint64_t ceiling = ceiling_for(attempt, Schedule{});
      const std::uint64_t d = delay_for(ns, attempt, ceiling);
      ASSERT_GE(d, 1u);
      ASSERT_LE(d, ceiling);
    }
}

TEST(Backoff, CounterGrowsOnQuickFailuresAndResetsAfterAStableSession) {
  const Schedule schedule;
  // Quick failures in a row: ceilings 10, 20, 40, 80, 160, then 300.
  std::uint32_t attempt = 0;
  std::vector<std::uint64_t> ceilings;
  for (int i = 0; i < 8; ++i) {
    // A 0 s session always counts as quick. Each step's ceiling belongs to the incremented
    // attempt, which is why the list starts at 10, not 5.
    const Step step = after_session(attempt, 0, 42, schedule);
    ceilings.push_back(step.ceiling);
    EXPECT_EQ(step.attempt, attempt + 1);
    attempt = step.attempt;
  }
  EXPECT_EQ(ceilings, (std::vector<std::uint64_t>{10, 20, 40, 80, 160, 300, 300, 300}));

  // 60 whole seconds is still quick (60.9 s truncates to 60); 61 resets.
  EXPECT_EQ(after_session(7, 60, 42, schedule).attempt, 8u);
  // Past 60 s the counter goes back to 0, and the ceiling back to attempt 0's 5.
  const Step reset = after_session(7, 61, 42, schedule);
  EXPECT_EQ(reset.attempt, 0u);
  EXPECT_EQ(reset.ceiling, 5u);
  EXPECT_GE(reset.delay, 1u);
  EXPECT_LE(reset.delay, 5u);

  // The counter saturates; the ceiling stays at the cap.
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  // At the maximum, next_attempt stays put instead of wrapping to 0. One below the maximum also
  // lands on it.
  EXPECT_EQ(next_attempt(max, 0, schedule), max);
  EXPECT_EQ(next_attempt(max - 1, 0, schedule), max);
  // Any attempt past 6, up to the maximum, keeps the 300 cap.
  EXPECT_EQ(ceiling_for(max, schedule), 300u);
}

}  // namespace
}  // namespace kestrum::backoff
