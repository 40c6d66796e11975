#include "platform/memory.h"

#include <malloc.h>

namespace kestrum::platform {

// The Windows heap serves large blocks from the system directly and
// releases them when they are freed; its line is its own.
void return_large_blocks_to_system() {}

void release_free_memory() { _heapmin(); }

}  // namespace kestrum::platform
