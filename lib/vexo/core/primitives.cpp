// The runtime's primitives over the kernel's objects. Every change an event loop could
// wait for notifies the object's link after the kernel operation.
#include "vexo/core/primitives.h"

#include <cstdlib>
#include <cstring>

#include "vexo/core/check.h"
#include "vexo/core/kernel.h"
#include "vexo/core/primitives_i.h"
#include "vexo/kernel/kernel.h"

namespace {

// Every primitive branches on this: in interrupt context it either uses the kernel's _from_isr
// variant or refuses with VexoStatusErrorISR, depending on the primitive.
bool in_isr() { return kernel_in_isr(); }

// Message queues also take the interrupt variants with interrupts masked.
bool queue_isr_context() { return kernel_in_isr() || vexo_kernel_is_irq_or_masked(); }

// An event loop that still has the object as its in or out item would be left holding a freed
// link, so both must be empty before any free below.
void check_unwatched(const VexoEventLoopLink& link) {
    vexo_check(link.item_in == nullptr && link.item_out == nullptr);
}

// Maps a failed kernel wait to a status. With timeout 0 the caller asked not to wait, so the
// object was simply unavailable (VexoStatusErrorResource); any other timeout means the wait ran
// out (VexoStatusErrorTimeout).
VexoStatus failure(uint32_t timeout) { return timeout == 0 ? VexoStatusErrorResource : VexoStatusErrorTimeout; }

// Passes on whether the _from_isr call woke a task so the kernel can switch to it on interrupt
// return; each ISR branch calls it only after a successful kernel call.
void yield_from_isr(bool woken) { kernel_yield_from_isr(woken); }

} // namespace

// --- Mutex -------------------------------------------------------------------------------

VexoMutex* vexo_mutex_alloc(VexoMutexType type) {
    vexo_check(!in_isr());
    // Any value other than the two enumerators stops the system here with no message, rather than
    // building a mutex of unknown kind.
    if(type != VexoMutexTypeNormal && type != VexoMutexTypeRecursive) vexo_crash(nullptr);
    auto* mutex = static_cast<VexoMutex*>(malloc(sizeof(VexoMutex)));
    // The kernel mutex is built in place inside the heap block, so the VexoMutex and its kernel
    // object share one lifetime and one free.
    kernel_mutex_init(&mutex->kernel, type == VexoMutexTypeRecursive);
    return mutex;
}

void vexo_mutex_free(VexoMutex* mutex) {
    vexo_check(mutex && !in_isr());
    check_unwatched(mutex->event_loop_link);
    free(mutex);
}

VexoStatus vexo_mutex_acquire(VexoMutex* mutex, uint32_t timeout) {
    vexo_check(mutex);
    // Mutexes have no interrupt variant: from an ISR the call fails at once without touching the
    // kernel.
    if(in_isr()) return VexoStatusErrorISR;
    if(!kernel_mutex_take(&mutex->kernel, timeout)) return failure(timeout);
    // Taking the mutex makes it unavailable, which event loops see as Out; a release raises In.
    // The notification follows the kernel call, so a woken loop already finds the new state.
    vexo_event_loop_link_notify(&mutex->event_loop_link, VexoEventLoopEventOut);
    return VexoStatusOk;
}

VexoStatus vexo_mutex_release(VexoMutex* mutex) {
    vexo_check(mutex);
    if(in_isr()) return VexoStatusErrorISR;
    // A give the kernel refuses reports VexoStatusErrorResource and raises no event.
    if(!kernel_mutex_give(&mutex->kernel)) return VexoStatusErrorResource;
    vexo_event_loop_link_notify(&mutex->event_loop_link, VexoEventLoopEventIn);
    return VexoStatusOk;
}

VexoThreadId vexo_mutex_get_owner(VexoMutex* mutex) {
    vexo_check(mutex);
    // Reads the kernel mutex's owner field directly; vexo_state_release compares it with the
    // current thread.
    return mutex->kernel.owner;
}

VexoMutexGuard::VexoMutexGuard(VexoMutex* mutex) : mutex_(mutex) {
    // The wait is VexoWaitForever, so the only non-Ok results are ISR use or a kernel failure, and
    // either one stops the system through vexo_check.
    vexo_check(vexo_mutex_acquire(mutex_, VexoWaitForever) == VexoStatusOk);
}

// The release is checked like the acquire, so a failed give at scope end also stops the system.
VexoMutexGuard::~VexoMutexGuard() { vexo_check(vexo_mutex_release(mutex_) == VexoStatusOk); }

// --- Semaphore ---------------------------------------------------------------------------

VexoSemaphore* vexo_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    vexo_check(!in_isr());
    // A semaphore needs room for at least one count and may start at most full: (3, 3) starts
    // full, (3, 4) stops the system.
    vexo_check(max_count > 0 && initial_count <= max_count);
    auto* semaphore = static_cast<VexoSemaphore*>(malloc(sizeof(VexoSemaphore)));
    kernel_semaphore_init(&semaphore->kernel, max_count, initial_count);
    return semaphore;
}

void vexo_semaphore_free(VexoSemaphore* semaphore) {
    vexo_check(semaphore && !in_isr());
    check_unwatched(semaphore->event_loop_link);
    free(semaphore);
}

VexoStatus vexo_semaphore_acquire(VexoSemaphore* semaphore, uint32_t timeout) {
    vexo_check(semaphore);
    if(in_isr()) {
        // From an interrupt only a non-waiting take is allowed; a nonzero timeout is a parameter
        // error, not a wait.
        if(timeout != 0) return VexoStatusErrorParameter;
        bool woken = false;
        if(!kernel_semaphore_take_from_isr(&semaphore->kernel, &woken)) return VexoStatusErrorResource;
        yield_from_isr(woken);
    } else if(!kernel_semaphore_take(&semaphore->kernel, timeout)) {
        return failure(timeout);
    }
    // Acquiring lowers the count, which event loops see as Out; a release raises In. A failed ISR
    // take returns before both the yield and this.
    vexo_event_loop_link_notify(&semaphore->event_loop_link, VexoEventLoopEventOut);
    return VexoStatusOk;
}

VexoStatus vexo_semaphore_release(VexoSemaphore* semaphore) {
    vexo_check(semaphore);
    if(in_isr()) {
        bool woken = false;
        if(!kernel_semaphore_give_from_isr(&semaphore->kernel, &woken)) return VexoStatusErrorResource;
        yield_from_isr(woken);
    } else if(!kernel_semaphore_give(&semaphore->kernel)) {
        return VexoStatusErrorResource;
    }
    vexo_event_loop_link_notify(&semaphore->event_loop_link, VexoEventLoopEventIn);
    return VexoStatusOk;
}

uint32_t vexo_semaphore_get_count(VexoSemaphore* semaphore) {
    vexo_check(semaphore);
    // Read directly from the kernel object, like the other count getters.
    return semaphore->kernel.count;
}

uint32_t vexo_semaphore_get_space(VexoSemaphore* semaphore) {
    vexo_check(semaphore);
    // Space is what releases can still add before the maximum, e.g. max 5 with count 2 gives 3.
    return semaphore->kernel.max - semaphore->kernel.count;
}

// --- Event flag --------------------------------------------------------------------------

namespace {
// Event flags carry bits 0 to 23 only. The top byte stays clear, so a negative status cast to
// uint32_t, whose top bit is set, can never be mistaken for a flag set.
constexpr uint32_t EVENT_FLAG_BITS = 0x1000000u;

// Recovers the VexoEventFlag from its embedded kernel group by subtracting the member's offset;
// valid only for groups that live inside a VexoEventFlag.
VexoEventFlag* event_flag_of(KernelEventGroup* group) {
    return reinterpret_cast<VexoEventFlag*>(reinterpret_cast<uint8_t*>(group) - offsetof(VexoEventFlag, kernel));
}

// Changes requested from interrupts run later on the kernel's timer task.
void event_flag_deferred_changed(KernelEventGroup* group, uint32_t set, uint32_t cleared) {
    VexoEventFlag* flag = event_flag_of(group);
    // In is raised only if a requested bit is still set when the deferred change runs; a set whose
    // bits were cleared meanwhile raises nothing.
    if(set & group->bits) vexo_event_loop_link_notify(&flag->event_loop_link, VexoEventLoopEventIn);
    // Any nonzero cleared mask raises Out here.
    if(cleared) vexo_event_loop_link_notify(&flag->event_loop_link, VexoEventLoopEventOut);
}
} // namespace

VexoEventFlag* vexo_event_flag_alloc(void) {
    vexo_check(!in_isr());
    // Registers the observer through which the kernel reports changes deferred from interrupts; it
    // is passed on every allocation.
    kernel_event_group_set_observer(event_flag_deferred_changed);
    auto* flag = static_cast<VexoEventFlag*>(malloc(sizeof(VexoEventFlag)));
    kernel_event_group_init(&flag->kernel);
    return flag;
}

void vexo_event_flag_free(VexoEventFlag* flag) {
    vexo_check(flag && !in_isr());
    check_unwatched(flag->event_loop_link);
    free(flag);
}

uint32_t vexo_event_flag_set(VexoEventFlag* flag, uint32_t flags) {
    vexo_check(flag && flags < EVENT_FLAG_BITS);
    if(in_isr()) {
        // The ISR path hands the set to the kernel and answers with the requested flags; its
        // notification comes later from event_flag_deferred_changed. A refused set answers
        // VexoStatusErrorResource as a uint32_t, 0xFFFFFFFD.
        return kernel_event_group_set_from_isr(&flag->kernel, flags) ? flags : uint32_t(VexoStatusErrorResource);
    }
    uint32_t result;
    bool notify;
    {
        // The set and its notification run in one VexoCriticalSection scope, which ends at the
        // closing brace before the return.
        VexoCriticalSection critical;
        result = kernel_event_group_set(&flag->kernel, flags);
        // In is raised only if at least one requested bit shows in the value the kernel returns.
        notify = (result & flags) != 0;
        if(notify) vexo_event_loop_link_notify(&flag->event_loop_link, VexoEventLoopEventIn);
    }
    return result;
}

uint32_t vexo_event_flag_clear(VexoEventFlag* flag, uint32_t flags) {
    vexo_check(flag && flags < EVENT_FLAG_BITS);
    if(in_isr()) {
        // The clear itself runs later; the answer is the bits as they are now, before it.
        const uint32_t before = flag->kernel.bits;
        // A refused clear answers VexoStatusErrorResource as a uint32_t, recognisable by its top
        // bit.
        return kernel_event_group_clear_from_isr(&flag->kernel, flags) ? before : uint32_t(VexoStatusErrorResource);
    }
    VexoCriticalSection critical;
    uint32_t before = kernel_event_group_clear(&flag->kernel, flags);
    // Out is raised only if a requested bit was set before the clear: bits 0b0101 cleared with
    // 0b0010 raise nothing.
    if(before & flags) vexo_event_loop_link_notify(&flag->event_loop_link, VexoEventLoopEventOut);
    return before;
}

uint32_t vexo_event_flag_wait(VexoEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout) {
    vexo_check(flag && !in_isr() && flags < EVENT_FLAG_BITS);
    uint32_t result = 0;
    // VexoFlagWaitAll selects waiting for all bits, and bits are cleared on success unless
    // VexoFlagNoClear is given; options 0 waits for any bit and clears it.
    if(!kernel_event_group_wait(&flag->kernel, flags, options & VexoFlagWaitAll, !(options & VexoFlagNoClear), timeout,
                                &result)) {
        // Failure returns a negative status as uint32_t, so callers test the top bit, as
        // is_created in record.cpp does.
        return uint32_t(failure(timeout));
    }
    // Out follows every successful wait, since the wait may have cleared bits.
    vexo_event_loop_link_notify(&flag->event_loop_link, VexoEventLoopEventOut);
    return result;
}

// --- Message queue -----------------------------------------------------------------------

VexoMessageQueue* vexo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    vexo_check(!in_isr());
    vexo_check(msg_count > 0 && msg_size > 0);
    size_t storage = size_t(msg_count) * msg_size;
    // The division catches a wrapped product: where size_t is 32 bits, 65536 messages of 65536
    // bytes multiply to 0, and 0 / 65536 is not 65536.
    vexo_check(storage / msg_count == msg_size && storage < 0x7FFFFFFF);
    auto* queue = static_cast<VexoMessageQueue*>(malloc(sizeof(VexoMessageQueue) + storage));
    // Header and message storage are one block, the storage starting just past the struct, so
    // freeing the queue frees both.
    kernel_queue_init(&queue->kernel, reinterpret_cast<uint8_t*>(queue + 1), msg_count, msg_size);
    return queue;
}

void vexo_message_queue_free(VexoMessageQueue* queue) {
    vexo_check(queue && !in_isr());
    check_unwatched(queue->event_loop_link);
    free(queue);
}

VexoStatus vexo_message_queue_put(VexoMessageQueue* queue, const void* msg, uint32_t timeout) {
    vexo_check(queue);
    // A null message is refused before any context check.
    if(!msg) return VexoStatusErrorParameter;
    // Uses queue_isr_context, so a thread running with interrupts masked also takes the
    // non-blocking path and must pass timeout 0.
    if(queue_isr_context()) {
        if(timeout != 0) return VexoStatusErrorParameter;
        bool woken = false;
        if(!kernel_queue_send_from_isr(&queue->kernel, msg, &woken)) return VexoStatusErrorResource;
        yield_from_isr(woken);
    } else if(!kernel_queue_send(&queue->kernel, msg, timeout)) {
        return failure(timeout);
    }
    // A put makes the queue readable (In); a get frees a slot (Out).
    vexo_event_loop_link_notify(&queue->event_loop_link, VexoEventLoopEventIn);
    return VexoStatusOk;
}

VexoStatus vexo_message_queue_get(VexoMessageQueue* queue, void* msg, uint32_t timeout) {
    vexo_check(queue);
    if(!msg) return VexoStatusErrorParameter;
    if(queue_isr_context()) {
        if(timeout != 0) return VexoStatusErrorParameter;
        bool woken = false;
        if(!kernel_queue_receive_from_isr(&queue->kernel, msg, &woken)) return VexoStatusErrorResource;
        yield_from_isr(woken);
    } else if(!kernel_queue_receive(&queue->kernel, msg, timeout)) {
        return failure(timeout);
    }
    vexo_event_loop_link_notify(&queue->event_loop_link, VexoEventLoopEventOut);
    return VexoStatusOk;
}

uint32_t vexo_message_queue_get_count(VexoMessageQueue* queue) {
    vexo_check(queue);
    return queue->kernel.count;
}

uint32_t vexo_message_queue_get_space(VexoMessageQueue* queue) {
    vexo_check(queue);
    // E.g. a queue of 8 slots holding 3 messages has space 5.
    return queue->kernel.capacity - queue->kernel.count;
}

VexoStatus vexo_message_queue_reset(VexoMessageQueue* queue) {
    vexo_check(queue);
    if(in_isr()) return VexoStatusErrorISR;
    // A reset empties the queue and frees every slot, hence Out.
    kernel_queue_reset(&queue->kernel);
    vexo_event_loop_link_notify(&queue->event_loop_link, VexoEventLoopEventOut);
    return VexoStatusOk;
}

// --- Stream buffer -------------------------------------------------------------------------

VexoStreamBuffer* vexo_stream_buffer_alloc(size_t size, size_t trigger_level) {
    vexo_check(size > 0 && size < 0x7FFFFFFF);
    // The storage is size + 1 bytes and starts just past the struct, in the same block as the
    // header.
    auto* buffer = static_cast<VexoStreamBuffer*>(malloc(sizeof(VexoStreamBuffer) + size + 1));
    kernel_stream_buffer_init(&buffer->kernel, reinterpret_cast<uint8_t*>(buffer + 1), size, trigger_level);
    return buffer;
}

void vexo_stream_buffer_free(VexoStreamBuffer* buffer) {
    vexo_check(buffer);
    check_unwatched(buffer->event_loop_link);
    free(buffer);
}

size_t vexo_stream_buffer_send(VexoStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout) {
    vexo_check(buffer && (data || length == 0));
    size_t sent;
    if(in_isr()) {
        bool woken = false;
        sent = kernel_stream_buffer_send_from_isr(&buffer->kernel, data, length, &woken);
        yield_from_isr(woken);
    } else {
        sent = kernel_stream_buffer_send(&buffer->kernel, data, length, timeout);
    }
    // Readers hear In only once buffered bytes reach the trigger level: with trigger 4, sending 3
    // bytes into an empty buffer stays silent and one more raises In.
    if(sent > 0 && kernel_stream_buffer_available(&buffer->kernel) >= buffer->kernel.trigger) {
        vexo_event_loop_link_notify(&buffer->event_loop_link, VexoEventLoopEventIn);
    }
    return sent;
}

size_t vexo_stream_buffer_receive(VexoStreamBuffer* buffer, void* data, size_t length, uint32_t timeout) {
    vexo_check(buffer && (data || length == 0));
    size_t received;
    if(in_isr()) {
        bool woken = false;
        received = kernel_stream_buffer_receive_from_isr(&buffer->kernel, data, length, &woken);
        yield_from_isr(woken);
    } else {
        received = kernel_stream_buffer_receive(&buffer->kernel, data, length, timeout);
    }
    // Any received byte frees space, so Out follows every non-empty receive.
    if(received > 0) vexo_event_loop_link_notify(&buffer->event_loop_link, VexoEventLoopEventOut);
    return received;
}

size_t vexo_stream_buffer_bytes_available(VexoStreamBuffer* buffer) {
    vexo_check(buffer);
    return kernel_stream_buffer_available(&buffer->kernel);
}

size_t vexo_stream_buffer_spaces_available(VexoStreamBuffer* buffer) {
    vexo_check(buffer);
    return kernel_stream_buffer_space(&buffer->kernel);
}

VexoStatus vexo_stream_buffer_reset(VexoStreamBuffer* buffer) {
    vexo_check(buffer);
    // A reset the kernel refuses returns VexoStatusError and raises nothing.
    if(!kernel_stream_buffer_reset(&buffer->kernel)) return VexoStatusError;
    vexo_event_loop_link_notify(&buffer->event_loop_link, VexoEventLoopEventOut);
    return VexoStatusOk;
}
