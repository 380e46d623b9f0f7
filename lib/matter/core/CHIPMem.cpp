#include "matter/core/CHIPMem.h"

#include <cstdlib>
#include <cstring>

namespace chip::Platform {

// The heap is the system's: there is nothing to set up or tear down.
CHIP_ERROR MemoryInit(void*, size_t) { return CHIP_NO_ERROR; }
void MemoryShutdown() {}

void* MemoryAlloc(size_t size) {
    if(size == 0) return nullptr;
    return std::calloc(1, size);
}

void* MemoryCalloc(size_t num, size_t size) {
    if(num == 0 || size == 0) return nullptr;
    return std::calloc(num, size);
}

void* MemoryRealloc(void* p, size_t size) { return std::realloc(p, size); }

void MemoryFree(void* p) { std::free(p); }

} // namespace chip::Platform
