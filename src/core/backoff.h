// The console reconnect loop's pause: an exponential ceiling with a jittered
// draw below it. Pure functions, so that the schedule can be checked without
// waiting for it.
#pragma once

#include <cstdint>
#include <span>

namespace kestrum::backoff {

// SipHash with `c` compression and `d` finalisation rounds under the key
// (k0, k1), each key half read as little-endian bytes 0-7 and 8-15.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> message);

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message) {
  return siphash(1, 3, k0, k1, message);
}

// The doubling stops here: the ceiling is base << min(attempt, kMaxShift).
inline constexpr std::uint32_t kMaxShift = 10;

// The back-off is counted in whole steps (one second in the product).
struct Schedule {
  std::uint64_t base_steps = 5;
  std::uint64_t cap_steps = 300;
  // A session that lasted more whole steps than this was not a quick failure.
  std::uint64_t stable_steps = 60;
};

struct Step {
  std::uint32_t attempt = 0;  // the counter after this session
  std::uint64_t ceiling = 0;  // in steps
  std::uint64_t delay = 0;    // in steps, 1 to ceiling
};

// The attempt counter after a session of `elapsed_steps` whole steps.
std::uint32_t next_attempt(std::uint32_t attempt, std::uint64_t elapsed_steps, const Schedule& schedule);

// The largest pause for an attempt counter.
std::uint64_t ceiling_for(std::uint32_t attempt, const Schedule& schedule);

// The pause drawn for an attempt counter: SipHash-1-3 under a zero key of the
// wall clock's sub-second nanoseconds and the counter (both 32-bit
// little-endian), reduced to 1..ceiling.
std::uint64_t delay_for(std::uint32_t subsec_nanos, std::uint32_t attempt, std::uint64_t ceiling);

// One whole decision after a session ends.
Step after_session(std::uint32_t attempt, std::uint64_t elapsed_steps, std::uint32_t subsec_nanos,
                   const Schedule& schedule);

}  // namespace kestrum::backoff
