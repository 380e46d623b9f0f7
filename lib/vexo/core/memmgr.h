// The firmware heap: first fit over an address-ordered free list, zero-filled blocks,
// never a null result. Firmware code reaches it through malloc() and friends.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
void* memmgr_malloc(size_t size);
void* memmgr_calloc(size_t count, size_t size);
void* memmgr_realloc(void* ptr, size_t size);
char* memmgr_strdup(const char* s);
void memmgr_free(void* ptr);
}

// Blocks from the target's pool, or from the heap when the pool has none. Never freed.
void* memmgr_alloc_from_pool(size_t size);

size_t memmgr_get_total_heap(void);
size_t memmgr_get_free_heap(void);
size_t memmgr_get_minimum_free_heap(void);
size_t memmgr_heap_get_max_free_block(void);
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

// One line "A %p S %lu\r\n" per free block, lowest address first, on standard output.
void memmgr_heap_printf_free_blocks(void);

typedef void* VexoThreadId;
void memmgr_heap_enable_thread_trace(VexoThreadId thread_id);
void memmgr_heap_disable_thread_trace(VexoThreadId thread_id);
size_t memmgr_heap_get_thread_memory(VexoThreadId thread_id);

// Forgets every block: the next allocation sets the heap up anew (a new boot in tests).
void memmgr_reset(void);
