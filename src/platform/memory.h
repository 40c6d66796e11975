// The process's heap as a whole.
#pragma once

namespace kestrum::platform {

// Makes the allocator take large blocks (a big server message and the copies
// its reading makes, the text of a queued message) from the system one by
// one and give each back when it is freed. Without it the allocator keeps such a block for later use, in
// each thread's own pool, and the process stays many times larger than it
// needs after a burst of big messages. Call once, first thing.
void return_large_blocks_to_system();

// Hands the heap's free pages back to the system. Blocks smaller than the
// threshold above (a burst of log messages, say) are kept by the allocator
// for reuse, spread over the threads' pools, long after the burst; call this
// once such a burst is over. It blocks for a few milliseconds on a large
// heap, and for longer while other threads hold the heap's locks.
void release_free_memory();

// Runs release_free_memory on a thread of its own and returns at once. The
// release never waits behind the blocking pool's work (a pool held by slow
// registry walks would delay it for as long), and nobody waits for it.
// Requests made while one is pending fold into it.
void release_free_memory_soon();

}  // namespace kestrum::platform
