// What the runtime needs from the target's hardware layer.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct {
    void* start;
    size_t size_bytes;
} VexoHalMemoryRegion;

typedef enum : uint8_t {
    VexoHalMemoryHeapTrackModeNone = 0,
    VexoHalMemoryHeapTrackModeMain = 1,
    VexoHalMemoryHeapTrackModeTree = 2,
    VexoHalMemoryHeapTrackModeAll = 3,
} VexoHalMemoryHeapTrackMode;

// Region 0 is the heap; any other index stops the system.
VexoHalMemoryRegion vexo_hal_memory_get_region(uint32_t index);
VexoHalMemoryHeapTrackMode vexo_hal_memory_get_heap_track_mode(void);
// Heap memory that firmware code must not touch (free space, block headers), and memory it
// may touch again. A target with a memory checker reports any access in between; elsewhere
// these do nothing.
void vexo_hal_memory_poison(const void* address, size_t size);
void vexo_hal_memory_unpoison(const void* address, size_t size);
// Name of an interrupt for crash reports, or null when it has none.
const char* vexo_hal_interrupt_get_name(uint32_t exception_number);
// Processor cycles spent in interrupt handlers so far.
uint32_t vexo_hal_interrupt_get_time_in_isr_total(void);
// Halts the processor for good once the crash report is out.
[[noreturn]] void vexo_hal_halt(void);
// The crash report is also mirrored here where the target has such a thing (or nowhere).
void vexo_hal_crash_mirror(const char* text);
