// The runtime's needs from the hardware, on the host: the heap region, interrupt names
// for crash reports, and a halt that ends the process.
#include <unistd.h>

#include <cstring>

#include "vexo/core/check.h"
#include "vexo/core/hal.h"
#include "vexo/kernel/kernel.h"
#include "vexo_hal/host.h"

namespace {

// The heap of the target: RAM between static data and the interrupt stack.
constexpr size_t TARGET_HEAP_SIZE = 156572;
constexpr size_t HEAP_STORAGE_MAX = 4u << 20;
alignas(8) uint8_t heap_storage[HEAP_STORAGE_MAX];
size_t heap_size = TARGET_HEAP_SIZE;

struct InterruptName {
    uint32_t number;
    const char* name;
};

constexpr InterruptName INTERRUPT_NAMES[] = {
    {2, "NMI"},
    {3, "HardFault"},
    {4, "MemMgmt"},
    {5, "BusFault"},
    {6, "UsageFault"},
    {11, "SVC"},
    {12, "DebugMon"},
    {14, "PendSV"},
    {15, "SysTick"},
    {VEXO_HAL_IRQ_TIMER0, "TIMER0"},
    {VEXO_HAL_IRQ_TIMER1, "TIMER1"},
    {VEXO_HAL_IRQ_TIMER2, "TIMER2"},
    {VEXO_HAL_IRQ_TIMER3, "TIMER3"},
    {VEXO_HAL_IRQ_USART0, "USART0"},
    {VEXO_HAL_IRQ_UART1, "UART1"},
    {VEXO_HAL_IRQ_ULPSS_UART, "ULPSS_UART"},
    {VEXO_HAL_IRQ_GPDMA, "GPDMA"},
    {VEXO_HAL_IRQ_GPIO, "GPIO_GROUP0"},
    {VEXO_HAL_IRQ_QEI, "QEI"},
    {VEXO_HAL_IRQ_HOST_INTF, "HOST_INTF"},
};

} // namespace

void vexo_hal_host_set_heap_size(size_t size) {
    vexo_check(size >= 4096 && size <= HEAP_STORAGE_MAX);
    heap_size = size;
}

VexoHalMemoryRegion vexo_hal_memory_get_region(uint32_t index) {
    vexo_check(index == 0);
    return VexoHalMemoryRegion{heap_storage, heap_size};
}

VexoHalMemoryHeapTrackMode vexo_hal_memory_get_heap_track_mode(void) { return VexoHalMemoryHeapTrackModeNone; }

const char* vexo_hal_interrupt_get_name(uint32_t exception_number) {
    for(const auto& entry : INTERRUPT_NAMES) {
        if(entry.number == exception_number) return entry.name;
    }
    return nullptr;
}

uint32_t vexo_hal_interrupt_get_time_in_isr_total(void) { return kernel_isr_time_total(); }

void vexo_hal_crash_mirror(const char* text) {
    size_t n = strlen(text);
    while(n > 0) {
        ssize_t written = write(STDERR_FILENO, text, n);
        if(written <= 0) break;
        text += written;
        n -= size_t(written);
    }
}

void vexo_hal_halt(void) {
    // The process is the processor: halting for good ends it, with a status of its own.
    _exit(VEXO_HAL_HOST_CRASH_EXIT_CODE);
}
