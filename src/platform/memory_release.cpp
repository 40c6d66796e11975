#include <atomic>

#include "platform/blocking.h"
#include "platform/memory.h"

namespace kestrum::platform {

void release_free_memory_soon() {
  // Never destroyed, like the blocking pool: a release may still be running
  // when the process ends.
  static BlockingLane* const lane = new BlockingLane(1);
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  lane->post(blocking_detail::Job([] {
    // Cleared first: memory freed while this release runs gets one of its own.
    pending = false;
    release_free_memory();
  }));
}

}  // namespace kestrum::platform
