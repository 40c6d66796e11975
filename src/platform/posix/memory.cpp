#include "platform/memory.h"

#include <malloc.h>

namespace kestrum::platform {

// A fixed threshold also stops the allocator from raising it after the first
// large block is freed, which is what makes it keep the later ones.
void return_large_blocks_to_system() { mallopt(M_MMAP_THRESHOLD, 1024 * 1024); }

void release_free_memory() { malloc_trim(0); }

}  // namespace kestrum::platform
