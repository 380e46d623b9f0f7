// The host kernel's fibers: each task runs on a stack of its own, mapped with a guard page
// below it, and a switch saves only what the calling convention asks a callee to keep.
// AddressSanitizer is told about every switch so that it follows the stacks.
#pragma once

#include <cstddef>
#include <cstdint>

struct KernelFiber;

// A host stack's size when the configuration asks for none (sanitizers need more room).
size_t kernel_fiber_default_stack_size(void);
// A fiber that starts in `entry`, which must never return.
KernelFiber* kernel_fiber_create(size_t stack_size, void (*entry)());
void kernel_fiber_destroy(KernelFiber* fiber);
// The calling host thread's own stack as a fiber, for the first switch away from it.
KernelFiber* kernel_fiber_of_host_thread(void);
void kernel_fiber_switch(KernelFiber* from, KernelFiber* to);
// The first thing a new fiber's entry does.
void kernel_fiber_started(void);
// Bytes of the stack never written since the fiber was created.
size_t kernel_fiber_untouched_bytes(const KernelFiber* fiber);
size_t kernel_fiber_stack_size(const KernelFiber* fiber);
// The stack's lowest address.
void* kernel_fiber_stack_base(const KernelFiber* fiber);
// Whether `address` lies in the guard page below the fiber's stack (an overflow hit it).
bool kernel_fiber_guard_contains(const KernelFiber* fiber, const void* address);
