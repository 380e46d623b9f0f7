// Fibers of the host kernel: stacks with a guard page, the context switch (our own on
// x86-64, swapcontext() elsewhere) and the sanitizer's view of both.
#include "kernel/fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>

#include "kernel/kernel_internal.h"

#if defined(TAMBER_SANITIZE) || defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define KERNEL_ASAN 1
#else
#define KERNEL_ASAN 0
#endif

// A context switch only needs the callee-saved registers: on x86-64 we save them
// ourselves, which avoids the signal-mask system call of swapcontext().
#if defined(__x86_64__)
#define KERNEL_FAST_SWITCH 1
extern "C" void kernel_context_switch(void** save_sp, void* load_sp);
asm(R"(
    .text
    .globl kernel_context_switch
    .type kernel_context_switch,@function
kernel_context_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size kernel_context_switch, .-kernel_context_switch
)");
#else
#define KERNEL_FAST_SWITCH 0
#endif

struct KernelFiber {
#if KERNEL_FAST_SWITCH
    void* sp; // saved stack pointer while switched out
#else
    ucontext_t context;
#endif
    uint8_t* map;       // whole mapping, guard page first
    size_t map_size;
    uint8_t* stack;     // usable part
    size_t stack_size;
    void* fake_stack;   // AddressSanitizer's bookkeeping while switched out
};

namespace {

constexpr uint8_t STACK_PAINT = 0xA5;

KernelFiber host_thread_fiber;

} // namespace

size_t kernel_fiber_default_stack_size(void) { return KERNEL_ASAN ? (1u << 20) : (256u << 10); }

KernelFiber* kernel_fiber_create(size_t stack_size, void (*entry)()) {
    auto* fiber = new KernelFiber{};
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    fiber->stack_size = stack_size;
    fiber->map_size = fiber->stack_size + page;
    void* map = mmap(nullptr, fiber->map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if(map == MAP_FAILED) kernel_internal_fatal("out of host memory for a thread stack");
    fiber->map = static_cast<uint8_t*>(map);
    mprotect(fiber->map, page, PROT_NONE); // overflow faults instead of corrupting
    fiber->stack = fiber->map + page;
#if KERNEL_ASAN
    // The mapping may reuse addresses of an old stack whose frames left poison behind.
    __asan_unpoison_memory_region(fiber->stack, fiber->stack_size);
#endif
    memset(fiber->stack, STACK_PAINT, fiber->stack_size);
#if KERNEL_FAST_SWITCH
    // A frame that kernel_context_switch() "returns" into the entry from.
    auto top = reinterpret_cast<uintptr_t>(fiber->stack + fiber->stack_size) & ~uintptr_t(15);
    auto* sp = reinterpret_cast<uint64_t*>(top);
    *--sp = 0; // the entry's return address: it never returns
    *--sp = reinterpret_cast<uint64_t>(entry);
    for(int i = 0; i < 6; i++) *--sp = 0; // rbp rbx r12-r15
    *--sp = 0x1F80ull | (0x037Full << 32); // default MXCSR and x87 control word
    fiber->sp = sp;
#else
    getcontext(&fiber->context);
    fiber->context.uc_stack.ss_sp = fiber->stack;
    fiber->context.uc_stack.ss_size = fiber->stack_size;
    fiber->context.uc_link = nullptr;
    makecontext(&fiber->context, entry, 0);
#endif
    return fiber;
}

void kernel_fiber_destroy(KernelFiber* fiber) {
    if(!fiber) return;
#if KERNEL_ASAN
    __asan_unpoison_memory_region(fiber->stack, fiber->stack_size);
#endif
    munmap(fiber->map, fiber->map_size);
    delete fiber;
}

KernelFiber* kernel_fiber_of_host_thread(void) {
    host_thread_fiber = KernelFiber{};
#if KERNEL_ASAN
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    void* addr;
    size_t size;
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    host_thread_fiber.stack = static_cast<uint8_t*>(addr);
    host_thread_fiber.stack_size = size;
#endif
    return &host_thread_fiber;
}

void kernel_fiber_switch(KernelFiber* from, KernelFiber* to) {
#if KERNEL_ASAN
    __sanitizer_start_switch_fiber(&from->fake_stack, to->stack, to->stack_size);
#endif
#if KERNEL_FAST_SWITCH
    kernel_context_switch(&from->sp, to->sp);
#else
    swapcontext(&from->context, &to->context);
#endif
#if KERNEL_ASAN
    __sanitizer_finish_switch_fiber(from->fake_stack, nullptr, nullptr);
#endif
}

void kernel_fiber_started(void) {
#if KERNEL_ASAN
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

#if KERNEL_ASAN
__attribute__((no_sanitize_address))
#endif
size_t kernel_fiber_untouched_bytes(const KernelFiber* fiber) {
    // Word by word first ("top" reads every stack, 256 KiB each), then the bytes of the last word.
    constexpr uint64_t PAINTED = 0x0101010101010101ull * STACK_PAINT;
    size_t n = 0;
    const volatile uint64_t* words = reinterpret_cast<const volatile uint64_t*>(fiber->stack);
    while(n + 8 <= fiber->stack_size && words[n / 8] == PAINTED) n += 8;
    const volatile uint8_t* p = fiber->stack;
    while(n < fiber->stack_size && p[n] == STACK_PAINT) n++;
    return n;
}

size_t kernel_fiber_stack_size(const KernelFiber* fiber) { return fiber->stack_size; }

void* kernel_fiber_stack_base(const KernelFiber* fiber) { return fiber->stack; }

bool kernel_fiber_guard_contains(const KernelFiber* fiber, const void* address) {
    const auto* p = static_cast<const uint8_t*>(address);
    return fiber && fiber->map && p >= fiber->map && p < fiber->stack;
}
