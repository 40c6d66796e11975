// The process's heap as a whole.
#pragma once

namespace kestrum::platform {

// Makes the allocator take large blocks (a big server message and the copies
// its reading makes) from the system one by one and give each back when it
// is freed. Without it the allocator keeps such a block for later use, in
// each thread's own pool, and the process stays many times larger than it
// needs after a burst of big messages. Call once, first thing.
void return_large_blocks_to_system();

}  // namespace kestrum::platform
