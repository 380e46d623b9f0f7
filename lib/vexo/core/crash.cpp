// The crash path: the report, then the processor halts for good.
#include <cinttypes>
#include <cstdio>

#include "vexo/core/check.h"
#include "vexo/core/hal.h"
#include "vexo/core/log.h"
#include "vexo/core/memmgr.h"
#include "vexo/core/thread.h"
#include "vexo/kernel/kernel.h"

// Stores the message exactly as passed in, before the small codes 0..2 are turned into text. After
// an assert, for example, it reads as the value 1.
const char* __vexo_check_message = nullptr;
// Entries 0..11 are printed as r0..r11 and entry 12 as lr; this file only writes zeros to 0..11.
uint32_t __vexo_check_registers[13] = {};

namespace {

// Everything goes through the log sinks; the target may mirror it elsewhere too.
void out(const char* text) {
    vexo_log_puts(text);
    vexo_hal_crash_mirror(text);
}

// 16 bytes fits the largest uint32_t: 10 decimal digits plus the terminator.
void out_u32(uint32_t value) {
    char buffer[16];
    snprintf(buffer, sizeof(buffer), "%" PRIu32, value);
    out(buffer);
}

// Lowercase hex without a 0x prefix; at most 8 digits.
void out_hex32(uint32_t value) {
    char buffer[16];
    snprintf(buffer, sizeof(buffer), "%" PRIx32, value);
    out(buffer);
}

// Set on the first crash, so a crash raised while the report is being printed goes straight to
// halt.
bool crashing = false;

} // namespace

// Weak, so a non-weak definition elsewhere replaces this note.
extern "C" __attribute__((weak)) void vexo_crash_handler(void) { out("No additional crash handler defined.\r\n"); }

extern "C" void __vexo_crash_implementation(const char* message) {
    // Interrupts go off first and stay off, so no task or ISR runs during the report.
    kernel_disable_interrupts_forever();
    if(crashing) vexo_hal_halt(); // a crash inside the report
    crashing = true;
    // Taken before any output, since every later line goes through out().
    vexo_log_take_sinks_for_crash();

    __vexo_check_message = message;
    for(auto& r : __vexo_check_registers) r = 0;
    // The return address of this function is the code that called vexo_crash, vexo_check or
    // vexo_assert.
    __vexo_check_registers[12] = uint32_t(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));

    // Sampled once; it picks the header and decides whether the stack watermark is printed.
    bool in_isr = kernel_in_isr();
    // The pointer is compared as an integer against the codes 0, 1 and 2 from check.h; any other
    // value is printed as text.
    uintptr_t small = reinterpret_cast<uintptr_t>(message);
    if(small == 0) message = "Fatal Error";
    if(small == 1) message = "vexo_assert failed";
    if(small == 2) message = "vexo_check failed";

    out("\r\n\x1b[0;31m[CRASH]");
    if(in_isr) {
        out("[ISR ");
        // The name is printed when the HAL has one; a null name falls back to the decimal ISR
        // number.
        const char* name = vexo_hal_interrupt_get_name(kernel_isr_number());
        if(name) {
            out(name);
        } else {
            out_u32(kernel_isr_number());
        }
        out("] ");
    } else if(KernelTask* task = kernel_task_current()) {
        out("[");
        out(task->name);
        out("] ");
    } else {
        out("[main] ");
    }
    out(message);
    for(uint32_t i = 0; i < 12; i++) {
        out("\r\n\tr");
        out_u32(i);
        out(" : ");
        out_hex32(__vexo_check_registers[i]);
    }
    out("\r\n\tlr : ");
    out_hex32(__vexo_check_registers[12]);
    if(!in_isr) {
        out("\r\n\tstack watermark: ");
        // Printed as 0 when no task is current.
        out_u32(kernel_task_current() ? vexo_thread_get_stack_space(kernel_task_current()) : 0);
    }
    out("\r\n\t     heap total: ");
    out_u32(uint32_t(memmgr_get_total_heap()));
    out("\r\n\t      heap free: ");
    out_u32(uint32_t(memmgr_get_free_heap()));
    out("\r\n\t heap watermark: ");
    out_u32(uint32_t(memmgr_get_minimum_free_heap()));
    out("\r\n\n");
    // Runs after the heap figures and before the halt banner, so a replacement handler's output
    // shows up inside the report.
    vexo_crash_handler();
    out("\r\nSystem halted. Connect debugger for more info\r\n");
    // Resets the terminal colour that the [CRASH] header set to red.
    out("\x1b[0m\r\n");
    vexo_hal_halt();
}

extern "C" void vexo_abort(void) { vexo_crash("AbortHandler"); }

// Only the expression text is reported; file, line and function are dropped. A null expr becomes
// the Fatal Error code in vexo_crash.
extern "C" void vexo_assert_fail(const char* expr, const char*, unsigned, const char*) { vexo_crash(expr); }
