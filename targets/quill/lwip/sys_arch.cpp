// lwIP's operating-system layer on the runtime: its protection and core lock are runtime
// mutexes, its mailboxes runtime message queues of pointers, its threads runtime threads, its
// clock the kernel's tick. A failing runtime primitive here is a broken invariant.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "lwip/err.h"
#include "lwip/sys.h"
#include "vexo/core/check.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo/core/primitives.h"
#include "vexo/core/thread.h"

namespace {

constexpr const char* TAG = "Lwip";

VexoMutex* protection = nullptr;

// What a thread of lwIP runs; released by the thread before it calls the function.
struct ThreadStart {
    lwip_thread_fn function;
    void* argument;
};

int32_t thread_body(void* context) {
    ThreadStart start = *static_cast<ThreadStart*>(context);
    free(context);
    start.function(start.argument);
    return 0;
}

void thread_state(VexoThread* thread, VexoThreadState state, void*) {
    if(state == VexoThreadStateStopped) vexo_thread_free(thread);
}

} // namespace

extern "C" {

void sys_init(void) {
    vexo_check(!protection); // once per boot
    protection = vexo_mutex_alloc(VexoMutexTypeRecursive);
}

sys_prot_t sys_arch_protect(void) {
    vexo_check(vexo_mutex_acquire(protection, VexoWaitForever) == VexoStatusOk);
    return 1;
}

void sys_arch_unprotect(sys_prot_t) { vexo_check(vexo_mutex_release(protection) == VexoStatusOk); }

u32_t sys_now(void) { return vexo_get_tick(); }

// --- Mutexes ------------------------------------------------------------------------------------

err_t sys_mutex_new(sys_mutex_t* mutex) {
    mutex->mutex = vexo_mutex_alloc(VexoMutexTypeNormal);
    return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t* mutex) {
    vexo_check(vexo_mutex_acquire(mutex->mutex, VexoWaitForever) == VexoStatusOk);
}

void sys_mutex_unlock(sys_mutex_t* mutex) { vexo_check(vexo_mutex_release(mutex->mutex) == VexoStatusOk); }

void sys_mutex_free(sys_mutex_t* mutex) {
    vexo_mutex_free(mutex->mutex);
    mutex->mutex = nullptr;
}

// --- Semaphores (lwIP's API calls without core locking; kept for completeness) -------------------

err_t sys_sem_new(sys_sem_t* sem, u8_t count) {
    sem->semaphore = vexo_semaphore_alloc(0xFF, count);
    return ERR_OK;
}

void sys_sem_signal(sys_sem_t* sem) { vexo_check(vexo_semaphore_release(sem->semaphore) == VexoStatusOk); }

u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout) {
    VexoStatus status = vexo_semaphore_acquire(sem->semaphore, timeout == 0 ? VexoWaitForever : timeout);
    if(status == VexoStatusErrorTimeout || (timeout != 0 && status == VexoStatusErrorResource)) return SYS_ARCH_TIMEOUT;
    vexo_check(status == VexoStatusOk);
    return 1;
}

void sys_sem_free(sys_sem_t* sem) {
    vexo_semaphore_free(sem->semaphore);
    sem->semaphore = nullptr;
}

// --- Mailboxes ----------------------------------------------------------------------------------

err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
    vexo_check(size > 0);
    mbox->queue = vexo_message_queue_alloc(uint32_t(size), sizeof(void*));
    return ERR_OK;
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
    vexo_check(vexo_message_queue_put(mbox->queue, &msg, VexoWaitForever) == VexoStatusOk);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
    return vexo_message_queue_put(mbox->queue, &msg, 0) == VexoStatusOk ? ERR_OK : ERR_MEM;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) { return sys_mbox_trypost(mbox, msg); }

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout) {
    void* received = nullptr;
    VexoStatus status = vexo_message_queue_get(mbox->queue, &received, timeout == 0 ? VexoWaitForever : timeout);
    if(status != VexoStatusOk) {
        vexo_check(timeout != 0);
        if(msg) *msg = nullptr;
        return SYS_ARCH_TIMEOUT;
    }
    if(msg) *msg = received;
    return 1;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
    void* received = nullptr;
    if(vexo_message_queue_get(mbox->queue, &received, 0) != VexoStatusOk) return SYS_MBOX_EMPTY;
    if(msg) *msg = received;
    return 0;
}

void sys_mbox_free(sys_mbox_t* mbox) {
    vexo_message_queue_free(mbox->queue);
    mbox->queue = nullptr;
}

// --- Threads ------------------------------------------------------------------------------------

sys_thread_t sys_thread_new(const char* name, lwip_thread_fn function, void* argument, int stacksize, int) {
    vexo_check(function && stacksize > 0);
    auto* start = static_cast<ThreadStart*>(malloc(sizeof(ThreadStart)));
    *start = ThreadStart{function, argument};
    VexoThread* thread = vexo_thread_alloc_ex(name, uint32_t(stacksize), thread_body, start);
    vexo_thread_set_state_callback(thread, thread_state);
    vexo_thread_start(thread);
    return thread;
}

// --- Platform glue (arch/cc.h) ---------------------------------------------------------------------

void lwip_port_diag(const char* format, ...) {
    char line[128];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    vexo_log_print_format(VexoLogLevelDebug, TAG, "%s", line);
}

void lwip_port_assert(const char* message, const char* file, int line) {
    vexo_log_print_format(VexoLogLevelError, TAG, "Assertion \"%s\" failed at %s:%d", message, file, line);
    vexo_crash("lwIP assertion failed");
}

// Local ports and multicast report delays: spread, not secret (nothing secret is drawn here).
uint32_t lwip_port_rand(void) {
    static uint32_t state = 0;
    if(state == 0) state = vexo_get_tick() * 2654435761u + 0x9E3779B9u;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

} // extern "C"
