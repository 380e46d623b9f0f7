// The runtime's needs from the hardware, on the host: the heap region, interrupt names
// for crash reports, and a halt that ends the process.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "vexo/core/check.h"
#include "kernel/kernel_host.h"
#include "vexo/core/hal.h"
#include "vexo/core/log.h"
#include "vexo/kernel/kernel.h"
#include "vexo_hal/host.h"

#if defined(TAMBER_SANITIZE) || defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define HOST_ASAN 1
#else
#define HOST_ASAN 0
#endif

namespace {

// The heap of the target: RAM between static data and the interrupt stack.
constexpr size_t TARGET_HEAP_SIZE = 156572;
constexpr size_t HEAP_STORAGE_MAX = 4u << 20;
alignas(8) uint8_t heap_storage[HEAP_STORAGE_MAX];
size_t heap_size = TARGET_HEAP_SIZE;
bool crash_mirror = true;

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

// Under AddressSanitizer the firmware heap is checked like the host's: an overrun or a use
// after free inside it is reported.
void vexo_hal_memory_poison([[maybe_unused]] const void* address, [[maybe_unused]] size_t size) {
#if HOST_ASAN
    __asan_poison_memory_region(address, size);
#endif
}

void vexo_hal_memory_unpoison([[maybe_unused]] const void* address, [[maybe_unused]] size_t size) {
#if HOST_ASAN
    __asan_unpoison_memory_region(address, size);
#endif
}

const char* vexo_hal_interrupt_get_name(uint32_t exception_number) {
    for(const auto& entry : INTERRUPT_NAMES) {
        if(entry.number == exception_number) return entry.name;
    }
    return nullptr;
}

uint32_t vexo_hal_interrupt_get_time_in_isr_total(void) { return kernel_isr_time_total(); }

void vexo_hal_host_set_crash_mirror(bool enabled) { crash_mirror = enabled; }

void vexo_hal_crash_mirror(const char* text) {
    if(!crash_mirror) return;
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

// --- Processor faults -------------------------------------------------------------------

namespace {

// Below this a fault address is taken for a null pointer with an offset, as on the chip.
constexpr uintptr_t NULL_REGION_END = 0x100000;
constexpr size_t FAULT_STACK_SIZE = 256u << 10;
alignas(16) uint8_t fault_stack[FAULT_STACK_SIZE];

// Fault lines go where the crash report goes: the log sinks and the mirror.
void fault_out(const char* text) {
    vexo_log_puts(text);
    vexo_hal_crash_mirror(text);
}

[[noreturn]] void bus_fault(const void* address) {
    char at[32];
    snprintf(at, sizeof(at), " -- at 0x%lx\r\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
    fault_out("\r\n\x1b[0;31mBus fault:\r\n");
    fault_out(" - precise data access\r\n");
    fault_out(at);
    fault_out("\x1b[0m\r\n");
    vexo_crash("BusFault");
}

[[noreturn]] void usage_fault(const char* cause) {
    fault_out("\r\n\x1b[0;31mUsage fault\r\n");
    fault_out(cause);
    fault_out("possible stack overflow\r\n");
    fault_out("\x1b[0m");
    vexo_crash("UsageFault");
}

void on_fault(int signal, siginfo_t* info, void*) {
    // From here on the faulting thread keeps the processor, as a fault handler would.
    kernel_disable_interrupts_forever();
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    switch(signal) {
    case SIGSEGV:
        if(kernel_stack_guard_owner(info->si_addr)) vexo_crash("MemManage fault, possibly stack overflow");
        if(address < NULL_REGION_END) vexo_crash("NULL pointer dereference");
        if(info->si_code == SEGV_ACCERR) vexo_crash("MPU fault, possibly stack overflow");
        bus_fault(info->si_addr);
    case SIGBUS:
        if(info->si_code == BUS_ADRALN) usage_fault(" - unaligned access\r\n");
        bus_fault(info->si_addr);
    case SIGFPE:
        usage_fault(info->si_code == FPE_INTDIV ? " - division by zero\r\n" : "");
    case SIGILL:
        usage_fault(" - undefined instruction\r\n");
    default: // SIGABRT: abort() from anywhere, the C++ runtime included
        vexo_crash("AbortHandler");
    }
}

} // namespace

void vexo_hal_host_install_fault_handlers(void) {
    static bool installed = false;
    if(installed) return;
    installed = true;
    stack_t alternate{};
    alternate.ss_sp = fault_stack;
    alternate.ss_size = sizeof(fault_stack);
    sigaltstack(&alternate, nullptr);
    struct sigaction action{};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for(int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(signal, &action, nullptr);
}
