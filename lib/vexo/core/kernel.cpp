// Start of the runtime and the kernel interface the rest of the system uses.
#include "vexo/core/kernel.h"

#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo/core/memmgr.h"
#include "vexo/core/record.h"
#include "vexo/core/thread.h"
#include "vexo/kernel/kernel.h"

namespace {

// Routes the kernel's fatal errors into the runtime's crash path.
void kernel_fatal(const char* message) { vexo_crash(message); }

// The kernel's static allocations come from the memory manager's heap.
void* kernel_alloc_static(size_t size) { return memmgr_alloc_from_pool(size); }

bool scheduler_started() { return kernel_scheduler_state() != KernelSchedulerNotStarted; }

} // namespace

void vexo_init(void) {
    // Only from thread context before the scheduler starts. The hooks are installed first, so any
    // kernel error or static allocation during the thread, log and record setup goes through them.
    vexo_check(!kernel_in_isr() && !scheduler_started());
    KernelHooks hooks{};
    hooks.fatal = kernel_fatal;
    hooks.alloc_static = kernel_alloc_static;
    kernel_set_hooks(&hooks);
    vexo_thread_init();
    vexo_log_init();
    vexo_record_init();
}

void vexo_run(void) {
    vexo_check(!kernel_in_isr() && !scheduler_started());
    kernel_start();
}

void vexo_background(void) { vexo_thread_scrub(); }

bool vexo_kernel_is_irq_or_masked(void) {
    return kernel_in_isr() || (scheduler_started() && kernel_irqs_masked());
}

bool vexo_kernel_is_running(void) { return kernel_scheduler_state() == KernelSchedulerRunning; }

// Returns the previous state for vexo_kernel_restore_lock. It returns 1 when the scheduler was
// already suspended, which is left as is. It returns 0 when the scheduler was running and is now
// suspended. Before the scheduler starts it returns an error.
int32_t vexo_kernel_lock(void) {
    vexo_check(!kernel_in_isr());
    switch(kernel_scheduler_state()) {
    case KernelSchedulerSuspended:
        return 1;
    case KernelSchedulerRunning:
        kernel_suspend_all();
        return 0;
    default:
        return VexoStatusError;
    }
}

// Brings the scheduler back to the state a lock value names. A value of 1 keeps or makes it
// suspended. A value of 0 resumes it and reports an error if it is not running afterwards. Any
// other value is an error.
int32_t vexo_kernel_restore_lock(int32_t lock) {
    vexo_check(!kernel_in_isr());
    KernelSchedulerState state = kernel_scheduler_state();
    if(state == KernelSchedulerNotStarted) return VexoStatusError;
    if(lock == 1) {
        if(state != KernelSchedulerSuspended) kernel_suspend_all();
        return 1;
    }
    if(lock == 0) {
        if(state == KernelSchedulerSuspended) kernel_resume_all();
        return kernel_scheduler_state() == KernelSchedulerRunning ? 0 : VexoStatusError;
    }
    return VexoStatusError;
}

// Ticks are milliseconds, so the conversion below is the identity.
uint32_t vexo_kernel_get_tick_frequency(void) { return 1000; }

uint32_t vexo_ms_to_ticks(uint32_t ms) { return ms; }

uint32_t vexo_get_tick(void) { return kernel_tick(); }

void vexo_delay_tick(uint32_t ticks) {
    vexo_check(!vexo_kernel_is_irq_or_masked());
    vexo_check(vexo_thread_get_current_id() != nullptr);
    if(ticks == 0) {
        kernel_task_yield();
    } else {
        kernel_task_delay(ticks);
    }
}

void vexo_delay_ms(uint32_t ms) {
    // A task cannot sleep in an interrupt, with interrupts masked, or before the scheduler runs.
    // In those cases this busy-waits one millisecond at a time.
    if(vexo_kernel_is_irq_or_masked() || !vexo_kernel_is_running()) {
        for(uint32_t i = 0; i < ms; i++) vexo_delay_us(1000);
        return;
    }
    if(ms == 0) {
        kernel_task_yield();
    } else if(ms >= 0xFFFFFFFEu) {
        kernel_task_delay(ms);
    } else {
        // One extra tick, because the current tick is already partly over. Example: a 5 ms delay
        // waits 6 ticks, so at least 5 full milliseconds pass.
        kernel_task_delay(ms + 1);
    }
}

void vexo_delay_us(uint32_t us) { kernel_busy_wait_us(us); }

// Records how the section was entered so that exit undoes it the matching way. From an interrupt
// or masked context it restores the saved mask. Otherwise it leaves the kernel critical section.
__VexoCriticalInfo __vexo_critical_enter(void) {
    __VexoCriticalInfo info{};
    info.from_isr = vexo_kernel_is_irq_or_masked();
    info.kernel_running = vexo_kernel_is_running();
    if(info.from_isr) {
        info.isrm = kernel_irq_mask_raise();
    } else {
        // Before the scheduler runs this stands for disabling interrupts globally.
        kernel_critical_enter();
    }
    return info;
}

void __vexo_critical_exit(__VexoCriticalInfo info) {
    if(info.from_isr) {
        kernel_irq_mask_restore(info.isrm);
    } else {
        kernel_critical_exit();
    }
}
