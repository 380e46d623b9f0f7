// What only the host kernel has: the choice of clock, simulated parties, interrupts raised
// from host threads, and stop and reset between tests.
//
// One simulated processor runs every firmware thread as a fiber on the host thread that
// started the scheduler, so exactly one thread runs at a time and a switch costs a user
// space context switch. Host I/O threads only queue interrupts; they run on the simulated
// processor in interrupt context. Time is a 1 kHz tick on either the real clock or a
// virtual clock that jumps to the next time-out whenever every party waits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexo/kernel/kernel.h"

typedef enum : uint8_t {
    KernelClockVirtual = 0,
    KernelClockReal = 1,
} KernelClock;

typedef struct {
    KernelClock clock;
    uint32_t start_tick; // tick count at start, to test the counter's wrap-around
    size_t host_stack_size; // 0: default
} KernelConfig;

void kernel_configure(const KernelConfig* config);
const KernelConfig* kernel_get_config(void);
// Leaves the scheduler: kernel_start() returns on its host thread. Any context.
void kernel_stop(void);
// Forgets every task and object so that a new kernel can be started (tests, fuzzers).
void kernel_reset(void);
// A simulated party outside the processor (a host, a radio): runs above every thread,
// takes no processor time and is not listed, but waits on the same clock and objects.
KernelTask* kernel_party_create(const char* name, void (*entry)(void*), void* arg);
// Queue an interrupt; it runs on the processor as soon as it is not held off. Callable
// from any host thread, a party or an interrupt.
void kernel_raise_irq(uint32_t irq, void (*handler)(void* context), void* context);
// A host I/O thread that will raise interrupts exists: on the virtual clock the idle
// processor then waits for it instead of declaring a deadlock.
void kernel_set_external_io(bool present);
// The task whose stack guard page holds `address` (a stack overflow), or null; that task's
// stack is reported full from then on. For fault handlers: it takes no lock.
KernelTask* kernel_stack_guard_owner(const void* address);
