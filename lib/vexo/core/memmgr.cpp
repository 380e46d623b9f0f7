// The firmware heap. Block links are 32-bit offsets inside the region, so headers are
// 8 bytes and every figure (free bytes, block sizes) is what the target would report.
#include "vexo/core/memmgr.h"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstring>

#include "vexo/core/check.h"
#include "vexo/core/hal.h"
#include "vexo/core/thread.h"
#include "vexo/kernel/kernel.h"

namespace {

// Header in front of every block. Free blocks are chained in address order through next. An
// allocated block has next 0 and the top size bit set, and the free path checks both.
struct BlockLink {
    uint32_t next; // offset + 1 of the next free block; 0 is null
    uint32_t size; // bytes including this header; top bit set while allocated
};
static_assert(sizeof(BlockLink) == 8);

constexpr size_t HEADER = sizeof(BlockLink);
constexpr size_t ALIGNMENT = 8;
constexpr uint32_t ALLOCATED_BIT = 0x80000000u;
// A free block is split only when the leftover exceeds two headers, so tiny fragments are never
// created.
constexpr size_t MIN_SPLIT = HEADER * 2;

// Free space and block headers are poisoned for the target's memory checker (where it has
// one): only the allocator itself touches them, in the functions marked so.
#define HEAP_INTERNAL __attribute__((no_sanitize("address")))

struct Heap {
    bool ready;
    uint8_t* base; // aligned start of the region
    size_t region_size;
    BlockLink start; // outside the heap; next is the lowest free block
    uint32_t end;    // offset of the end marker
    // Counts whole free blocks, headers included. min_free_bytes is the lowest value free_bytes
    // has reached.
    size_t free_bytes;
    size_t min_free_bytes;
};

// Starts zeroed, so ready is false and the first heap call initialises the heap.
Heap heap;

// Optional per-thread accounting; this target never turns it on.
struct TraceEntry {
    VexoThreadId thread;
    void* block;
    size_t size;
};
constexpr size_t TRACE_CAPACITY = 256;
TraceEntry trace_table[TRACE_CAPACITY];
VexoThreadId traced_threads[8];

// Links store offset + 1 so that 0 can mean null while the block at offset 0 stays addressable.
// Example: a block at base + 16 has link 17.
BlockLink* at(uint32_t link) { return link ? reinterpret_cast<BlockLink*>(heap.base + (link - 1)) : nullptr; }
uint32_t link_of(BlockLink* block) { return uint32_t(reinterpret_cast<uint8_t*>(block) - heap.base) + 1; }

[[noreturn]] void kernel_assert() { vexo_crash("FreeRTOS Assert"); }

// Suspends the scheduler for the scope. The destructor resumes it only if it is still suspended.
class SchedulerLock {
public:
    SchedulerLock() { kernel_suspend_all(); }
    ~SchedulerLock() {
        if(kernel_scheduler_state() == KernelSchedulerSuspended) kernel_resume_all();
    }
};

// The start is rounded up and the end rounded down to 8 bytes, with room kept for the 8-byte end
// marker. Example: start 0x20000004 and size 0x1000 give base 0x20000008, end offset 0xFF0, and
// one free block of 0xFF0 bytes. The whole region is then poisoned.
HEAP_INTERNAL void heap_init() {
    VexoHalMemoryRegion region = vexo_hal_memory_get_region(0);
    uintptr_t start = reinterpret_cast<uintptr_t>(region.start);
    uintptr_t aligned = (start + ALIGNMENT - 1) & ~uintptr_t(ALIGNMENT - 1);
    uintptr_t end = (start + region.size_bytes - HEADER) & ~uintptr_t(ALIGNMENT - 1);
    heap.base = reinterpret_cast<uint8_t*>(aligned);
    heap.region_size = region.size_bytes;
    heap.end = uint32_t(end - aligned);
    BlockLink* end_marker = reinterpret_cast<BlockLink*>(heap.base + heap.end);
    end_marker->next = 0;
    end_marker->size = 0;
    BlockLink* first = reinterpret_cast<BlockLink*>(heap.base);
    first->size = heap.end;
    first->next = link_of(end_marker);
    heap.start.next = link_of(first);
    heap.start.size = 0;
    heap.free_bytes = heap.min_free_bytes = first->size;
    heap.ready = true;
    vexo_hal_memory_poison(region.start, region.size_bytes);
}

BlockLink* end_marker() { return reinterpret_cast<BlockLink*>(heap.base + heap.end); }

// Finds the last free block below this one, then coalesces. When the block merges into the one
// below, that block's node is reused, so prev->next is rewritten only when the block stays
// separate.
HEAP_INTERNAL void insert_free(BlockLink* block) {
    BlockLink* prev = &heap.start;
    while(at(prev->next) < block) prev = at(prev->next);
    // Merge with the free block just below, then with the one just above.
    if(prev != &heap.start && reinterpret_cast<uint8_t*>(prev) + prev->size == reinterpret_cast<uint8_t*>(block)) {
        prev->size += block->size;
        block = prev;
    }
    BlockLink* next = at(prev->next);
    // The end marker is never merged, because its size of 0 marks the end of the heap.
    if(next != end_marker() && reinterpret_cast<uint8_t*>(block) + block->size == reinterpret_cast<uint8_t*>(next)) {
        block->size += next->size;
        block->next = next->next;
    } else {
        block->next = link_of(next);
    }
    if(block != prev) prev->next = link_of(block);
}

// Only allocations by traced threads are recorded, each in the first empty slot of 256. When the
// table is full the entry is skipped, so the thread's total undercounts.
void trace_record(void* block, size_t size) {
    VexoThreadId thread = vexo_thread_get_current_id();
    if(!thread) return;
    if(std::find(std::begin(traced_threads), std::end(traced_threads), thread) == std::end(traced_threads)) return;
    for(auto& entry : trace_table) {
        if(!entry.block) {
            entry = TraceEntry{thread, block, size};
            return;
        }
    }
}

// Clears every entry that refers to the block.
void trace_forget(void* block) {
    for(auto& entry : trace_table) {
        if(entry.block == block) entry = TraceEntry{};
    }
}

// Requests are rounded up to 8 bytes with the header included: 13 bytes becomes 24. The walk takes
// the first block that fits. The end marker (size 0, next 0) stops the walk, and stopping there
// means nothing fits. Failure crashes instead of returning null, and the memory handed out is
// zeroed.
HEAP_INTERNAL void* allocate(size_t size) {
    if(kernel_in_isr()) vexo_crash("memmgt in ISR");
    void* result = nullptr;
    {
        SchedulerLock lock;
        if(!heap.ready) heap_init();
        if(size != 0 && (size & ALLOCATED_BIT) == 0 && size < 0x7FFFFFF0u) {
            size_t wanted = (size + HEADER + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
            // This is only a quick reject. Fragmentation can still leave no single block large
            // enough.
            if(wanted <= heap.free_bytes) {
                BlockLink* prev = &heap.start;
                BlockLink* block = at(prev->next);
                while(block->size < wanted && block->next) {
                    prev = block;
                    block = at(block->next);
                }
                if(block != end_marker()) {
                    prev->next = block->next;
                    // Example: a 64-byte block with 24 wanted leaves 40, which is over 16, so the
                    // block splits. A leftover of exactly 16 stays inside the allocated block.
                    if(block->size - wanted > MIN_SPLIT) {
                        auto* rest = reinterpret_cast<BlockLink*>(reinterpret_cast<uint8_t*>(block) + wanted);
                        if(reinterpret_cast<uintptr_t>(rest) % ALIGNMENT) kernel_assert();
                        rest->size = uint32_t(block->size - wanted);
                        block->size = uint32_t(wanted);
                        insert_free(rest);
                    }
                    // The whole block is subtracted, including its header and any slack left
                    // unsplit.
                    heap.free_bytes -= block->size;
                    heap.min_free_bytes = std::min(heap.min_free_bytes, heap.free_bytes);
                    block->size |= ALLOCATED_BIT;
                    block->next = 0;
                    result = reinterpret_cast<uint8_t*>(block) + HEADER;
                    trace_record(result, size);
                }
            }
        }
    }
    if(!result) vexo_crash(size == 0 ? "malloc(0)" : "out of memory");
    if(reinterpret_cast<uintptr_t>(result) % ALIGNMENT) kernel_assert();
    // Only the requested bytes are unpoisoned. The header and the rounding slack stay poisoned.
    vexo_hal_memory_unpoison(result, size);
    memset(result, 0, size);
    return result;
}

} // namespace

extern "C" void* memmgr_malloc(size_t size) { return allocate(size); }

extern "C" void* memmgr_calloc(size_t count, size_t size) {
    size_t total = count * size;
    // If count * size wrapped, dividing back by count no longer gives size.
    if(count && total / count != size) vexo_crash("out of memory");
    return allocate(total);
}

extern "C" char* memmgr_strdup(const char* s) {
    vexo_check(s);
    size_t n = strlen(s) + 1;
    auto* copy = static_cast<char*>(allocate(n));
    memcpy(copy, s, n);
    return copy;
}

// The header must show the allocated bit and next 0, otherwise the system stops. The block must
// also lie inside the heap. Its contents are zeroed and poisoned again before the block rejoins
// the free list.
extern "C" HEAP_INTERNAL void memmgr_free(void* ptr) {
    if(kernel_in_isr()) vexo_crash("memmgt in ISR");
    if(!ptr) return;
    auto* block = reinterpret_cast<BlockLink*>(static_cast<uint8_t*>(ptr) - HEADER);
    if(!(block->size & ALLOCATED_BIT) || block->next != 0) kernel_assert();
    block->size &= ~ALLOCATED_BIT;
    SchedulerLock lock;
    auto* p = reinterpret_cast<uint8_t*>(block);
    vexo_assert(p >= heap.base && p < heap.base + heap.end);
    vexo_assert(block->size >= HEADER && block->size < heap.region_size + HEADER);
    heap.free_bytes += block->size;
    trace_forget(ptr);
    vexo_hal_memory_unpoison(ptr, block->size - HEADER);
    memset(ptr, 0, block->size - HEADER);
    vexo_hal_memory_poison(ptr, block->size - HEADER);
    insert_free(block);
}

// Always allocates a new block and copies into it, never resizing in place. A size of 0 frees the
// old block and returns null.
extern "C" HEAP_INTERNAL void* memmgr_realloc(void* ptr, size_t size) {
    if(size == 0) {
        memmgr_free(ptr);
        return nullptr;
    }
    void* fresh = allocate(size);
    if(ptr) {
        auto* block = reinterpret_cast<BlockLink*>(static_cast<uint8_t*>(ptr) - HEADER);
        size_t old = (block->size & ~ALLOCATED_BIT) - HEADER;
        // The old block's size is only known rounded up, and its tail reads as zeros.
        vexo_hal_memory_unpoison(ptr, old);
        // old is the old block's rounded usable size. The smaller of old and the new size is
        // copied.
        memcpy(fresh, ptr, std::min(old, size));
        memmgr_free(ptr);
    }
    return fresh;
}

void* memmgr_alloc_from_pool(size_t size) { return allocate(size); }

// The raw region size, which includes alignment slack and the end marker. A fresh heap therefore
// reports slightly more total than free.
size_t memmgr_get_total_heap(void) { return vexo_hal_memory_get_region(0).size_bytes; }

size_t memmgr_get_free_heap(void) {
    if(!heap.ready) {
        SchedulerLock lock;
        heap_init();
    }
    return heap.free_bytes;
}

size_t memmgr_get_minimum_free_heap(void) {
    // Called only so that the heap gets initialised first.
    memmgr_get_free_heap();
    return heap.min_free_bytes;
}

HEAP_INTERNAL size_t memmgr_heap_get_max_free_block(void) {
    SchedulerLock lock;
    if(!heap.ready) heap_init();
    size_t largest = 0;
    // Sizes here include the 8-byte header.
    for(BlockLink* block = at(heap.start.next); block && block != end_marker(); block = at(block->next)) {
        largest = std::max<size_t>(largest, block->size);
    }
    return largest;
}

// There is no separate pool, because pool requests are served from the heap, so both pool queries
// report 0.
size_t memmgr_pool_get_free(void) { return 0; }

size_t memmgr_pool_get_max_block(void) { return 0; }

HEAP_INTERNAL void memmgr_heap_printf_free_blocks(void) {
    // Printing may allocate and must not run with the scheduler locked, so the list is
    // copied a batch at a time. It is ordered by address: each batch goes on after the last
    // block printed, and every free block is listed however fragmented the heap is.
    constexpr size_t BATCH = 64;
    struct Entry {
        void* address;
        unsigned long size;
    } entries[BATCH];
    uint8_t* after = nullptr;
    for(;;) {
        size_t count = 0;
        {
            SchedulerLock lock;
            if(!heap.ready) heap_init();
            for(BlockLink* block = at(heap.start.next); block && block != end_marker() && count < BATCH;
                block = at(block->next)) {
                if(reinterpret_cast<uint8_t*>(block) > after) entries[count++] = Entry{block, block->size};
            }
        }
        // Each printed size includes the block header.
        for(size_t i = 0; i < count; i++) printf("A %p S %lu\r\n", entries[i].address, entries[i].size);
        // A short batch means the end of the list was reached. A full batch costs one more pass,
        // which may find nothing.
        if(count < BATCH) return;
        after = static_cast<uint8_t*>(entries[count - 1].address);
    }
}

// Up to 8 threads can be traced. A thread may be added only once, and a free slot must exist.
void memmgr_heap_enable_thread_trace(VexoThreadId thread_id) {
    vexo_check(thread_id);
    auto* end = std::end(traced_threads);
    vexo_check(std::find(std::begin(traced_threads), end, thread_id) == end);
    auto* slot = std::find(std::begin(traced_threads), end, nullptr);
    vexo_check(slot != end);
    *slot = thread_id;
}

void memmgr_heap_disable_thread_trace(VexoThreadId thread_id) {
    auto* end = std::end(traced_threads);
    auto* slot = std::find(std::begin(traced_threads), end, thread_id);
    vexo_check(thread_id && slot != end);
    *slot = nullptr;
    for(auto& entry : trace_table) {
        if(entry.thread == thread_id) entry = TraceEntry{};
    }
}

// Returns SIZE_MAX for a thread that is not traced, which keeps it distinct from a traced thread
// holding 0 bytes.
size_t memmgr_heap_get_thread_memory(VexoThreadId thread_id) {
    auto* end = std::end(traced_threads);
    if(!thread_id || std::find(std::begin(traced_threads), end, thread_id) == end) return SIZE_MAX;
    size_t total = 0;
    for(const auto& entry : trace_table) {
        if(entry.thread == thread_id) total += entry.size;
    }
    return total;
}

// Forgets all heap state. The next allocation re-initialises the whole region, so pointers handed
// out earlier must not be used again.
void memmgr_reset(void) {
    heap = Heap{};
    for(auto& entry : trace_table) entry = TraceEntry{};
    for(auto& thread : traced_threads) thread = nullptr;
}
