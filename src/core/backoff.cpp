/*
 * Computes the reconnect pause in three steps. The attempt counter is reset or raised, a doubling
 * ceiling is taken from it, and a pause is drawn up to that ceiling by hashing the clock's
 * nanoseconds and the counter with SipHash.
 */
#include "core/backoff.h"

#include <algorithm>
#include <array>
#include <limits>

namespace kestrum::backoff {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void compress(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

std::uint64_t load_le64(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  // Reads n bytes, at most 8, as a little-endian word; the missing high bytes stay zero.
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> message) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  // Whole 8-byte blocks come first: for an 11-byte message one block is compressed, then the final
  // word holds the other 3 bytes with 11 in its top byte.
  const std::size_t full = message.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) s.compress(load_le64(message.data() + i, 8), c_rounds);
  const std::uint64_t last =
      load_le64(message.data() + full, message.size() - full) | (std::uint64_t{message.size() & 0xff} << 56);
  s.compress(last, c_rounds);
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint32_t next_attempt(std::uint32_t attempt, std::uint64_t elapsed_steps, const Schedule& schedule) {
  // A session longer than stable_steps restarts the count: with the default of 60, a 61-step
  // session gives 0 while a 60-step one raises the counter, which stops at the uint32 maximum
  // instead of wrapping.
  if (elapsed_steps > schedule.stable_steps) return 0;
  return attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
}

std::uint64_t ceiling_for(std::uint32_t attempt, const Schedule& schedule) {
  const std::uint32_t shift = std::min(attempt, kMaxShift);
  // With the defaults, attempt 3 gives 5 << 3 = 40 steps, while attempt 6 gives 320, which is
  // capped to 300.
  return std::min(schedule.base_steps << shift, schedule.cap_steps);
}

std::uint64_t delay_for(std::uint32_t subsec_nanos, std::uint32_t attempt, std::uint64_t ceiling) {
  std::array<std::uint8_t, 8> message{};
  for (int i = 0; i < 4; ++i) {
    message[i] = static_cast<std::uint8_t>(subsec_nanos >> (8 * i));
    message[4 + i] = static_cast<std::uint8_t>(attempt >> (8 * i));
  }
  const std::uint64_t h = siphash13(0, 0, message);
  // ceiling + 1 cannot wrap: ceilings are at most the cap.
  const std::uint64_t delay = h % (ceiling + 1);
  // The remainder lies in 0..ceiling, and 0 is raised to 1 so that a pause is never zero.
  return delay == 0 ? 1 : delay;
}

Step after_session(std::uint32_t attempt, std::uint64_t elapsed_steps, std::uint32_t subsec_nanos,
                   const Schedule& schedule) {
  Step step;
  step.attempt = next_attempt(attempt, elapsed_steps, schedule);
  step.ceiling = ceiling_for(step.attempt, schedule);
  step.delay = delay_for(subsec_nanos, step.attempt, step.ceiling);
  return step;
}

}  // namespace kestrum::backoff
