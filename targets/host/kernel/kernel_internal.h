// Kernel internals shared by the scheduler and the kernel objects.
#pragma once

#include "vexo/kernel/kernel.h"

void kernel_internal_wait_insert(KernelWaitList* list, KernelTask* task);
// Switches to a better thread that an operation woke, unless switching is held off.
void kernel_internal_preempt_point(void);
// Entry of a kernel call from thread context: held-off interrupts, time, preemption.
void kernel_internal_poll(void);
// Runs fn(object, value) later on the timer task (from interrupts); false when full.
bool kernel_internal_defer(void (*fn)(void*, uint32_t), void* object, uint32_t value);
void kernel_internal_raise_priority(KernelTask* task, uint32_t priority);
// Sets the task's priority, inheritance included (a restore when it is its base priority).
void kernel_internal_set_inherited_priority(KernelTask* task, uint32_t priority);
// Who takes a mutex: the running task, or before the scheduler runs the start-up code.
KernelTask* kernel_internal_mutex_taker(void);
// A broken kernel contract: stops the system.
[[noreturn]] void kernel_internal_fatal(const char* message);
