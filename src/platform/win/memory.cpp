#include "platform/memory.h"

#include <malloc.h>

namespace kestrum::platform {

// The Windows heap already serves blocks of this size from the system
// directly and releases them when they are freed.
void return_large_blocks_to_system() {}

void release_free_memory() { _heapmin(); }

}  // namespace kestrum::platform
