// Host-only settings and facts of the simulated hardware.
#pragma once

#include <cstddef>
#include <cstdint>

// Exit status of the firmware process after a crash report.
constexpr int VEXO_HAL_HOST_CRASH_EXIT_CODE = 86;

// Peripheral interrupt numbers (exception numbers, 16 and up).
enum : uint32_t {
    VEXO_HAL_IRQ_TIMER0 = 18,
    VEXO_HAL_IRQ_TIMER1 = 19,
    VEXO_HAL_IRQ_TIMER2 = 20,
    VEXO_HAL_IRQ_TIMER3 = 21,
    VEXO_HAL_IRQ_HOST_INTF = 46,
    VEXO_HAL_IRQ_QEI = 65,
    VEXO_HAL_IRQ_GPDMA = 47,
    VEXO_HAL_IRQ_USART0 = 54,
    VEXO_HAL_IRQ_UART1 = 55,
    VEXO_HAL_IRQ_ULPSS_UART = 28,
    VEXO_HAL_IRQ_GPIO = 62,
};

// The crash report is mirrored on standard error, unless that is where the log port writes
// already (the report would reach the same file twice, interleaved).
void vexo_hal_host_set_crash_mirror(bool enabled);

// The processor's fault handlers: a segmentation fault, bus error, arithmetic fault, illegal
// instruction or abort of the host process becomes the crash report the chip's fault
// handlers give, on an alternate stack (a thread may have overflowed its own). Installs
// them once per process, and the alternate stack for the calling host thread.
void vexo_hal_host_install_fault_handlers(void);

// Heap size: the target's by default; the 64-bit host may need more.
void vexo_hal_host_set_heap_size(size_t size);

// The chip's boot record (496 bytes) as the device-information layer reads it; false when the
// image has another size. Without one, the record reads all zero.
bool vexo_hal_host_set_boot_record(const uint8_t* image, size_t size);
