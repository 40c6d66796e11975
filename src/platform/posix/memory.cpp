#include "platform/memory.h"

#include <malloc.h>

namespace kestrum::platform {

// A fixed threshold also stops the allocator from raising it after the first
// large block is freed, which is what makes it keep the later ones. It lies
// below the texts of queued messages (a log upload's are about 256 KiB):
// those are made on one thread and freed on another once written, and the
// threads' pools that kept them grew the process well past the queue's
// bound during a long upload.
void return_large_blocks_to_system() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

void release_free_memory() { malloc_trim(0); }

}  // namespace kestrum::platform
