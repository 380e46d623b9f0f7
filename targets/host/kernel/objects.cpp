// Kernel objects built on the scheduler's wait lists.
#include "vexo/kernel/objects.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "kernel/kernel_internal.h"

namespace {

bool woke_better(KernelTask* task) {
    KernelTask* current = kernel_task_current();
    return task && current && task->priority > current->priority;
}

// Blocks the caller on `list` until `ready()` holds or the deadline passes.
template <typename Ready>
bool wait_until(KernelWaitList* list, uint32_t timeout, Ready ready) {
    uint64_t deadline = kernel_deadline(timeout);
    for(;;) {
        if(ready()) return true;
        uint32_t remaining = kernel_remaining(deadline);
        if(remaining == 0) return false;
        kernel_wait(list, remaining);
    }
}

} // namespace

// --- Semaphore ---------------------------------------------------------------------------

void kernel_semaphore_init(KernelSemaphore* sem, uint32_t max, uint32_t initial) {
    sem->count = initial;
    sem->max = max;
    kernel_wait_list_init(&sem->takers);
}

bool kernel_semaphore_take(KernelSemaphore* sem, uint32_t timeout) {
    kernel_internal_poll();
    bool taken = wait_until(&sem->takers, timeout, [&] { return sem->count > 0; });
    if(taken) sem->count--;
    return taken;
}

bool kernel_semaphore_take_from_isr(KernelSemaphore* sem, bool* woken) {
    if(woken) *woken = false;
    if(sem->count == 0) return false;
    sem->count--;
    return true;
}

bool kernel_semaphore_give_from_isr(KernelSemaphore* sem, bool* woken) {
    if(woken) *woken = false;
    if(sem->count >= sem->max) return false;
    sem->count++;
    KernelTask* task = kernel_wake_one(&sem->takers);
    if(woken) *woken = woke_better(task);
    return true;
}

bool kernel_semaphore_give(KernelSemaphore* sem) {
    kernel_internal_poll();
    bool given = kernel_semaphore_give_from_isr(sem, nullptr);
    kernel_internal_preempt_point();
    return given;
}

// --- Mutex -------------------------------------------------------------------------------

namespace {

KernelMutex* mutex_of_held_link(KernelLink* link) {
    return reinterpret_cast<KernelMutex*>(reinterpret_cast<uint8_t*>(link) - offsetof(KernelMutex, held_link));
}

void take(KernelMutex* mutex, KernelTask* self) {
    mutex->owner = self;
    mutex->depth = 1;
    self->mutexes_held++;
    KernelLink* head = &self->held_mutexes;
    mutex->held_link.next = head;
    mutex->held_link.prev = head->prev;
    head->prev->next = &mutex->held_link;
    head->prev = &mutex->held_link;
}

void untake(KernelMutex* mutex) {
    mutex->held_link.prev->next = mutex->held_link.next;
    mutex->held_link.next->prev = mutex->held_link.prev;
    mutex->held_link.next = mutex->held_link.prev = nullptr;
    mutex->owner->mutexes_held--;
    mutex->owner = nullptr;
}

// A holder runs at the highest priority among the waiters of all the mutexes it holds, or
// at its base priority when none waits: what a waiter lent goes back when it leaves.
void update_inherited_priority(KernelTask* task) {
    uint32_t priority = task->base_priority;
    for(KernelLink* link = task->held_mutexes.next; link != &task->held_mutexes; link = link->next) {
        KernelTask* first = kernel_wait_list_first(&mutex_of_held_link(link)->waiters);
        if(first && first->priority > priority) priority = first->priority;
    }
    kernel_internal_set_inherited_priority(task, priority);
}

} // namespace

void kernel_mutex_init(KernelMutex* mutex, bool recursive) {
    mutex->owner = nullptr;
    mutex->held_link = KernelLink{nullptr, nullptr};
    mutex->depth = 0;
    mutex->recursive = recursive;
    kernel_wait_list_init(&mutex->waiters);
}

bool kernel_mutex_take(KernelMutex* mutex, uint32_t timeout) {
    kernel_internal_poll();
    KernelTask* self = kernel_internal_mutex_taker();
    if(mutex->recursive && mutex->owner == self) {
        mutex->depth++;
        return true;
    }
    if(!kernel_task_current()) {
        // Before the scheduler runs there is nobody to wait for.
        if(mutex->owner) return false;
        take(mutex, self);
        return true;
    }
    uint64_t deadline = kernel_deadline(timeout);
    for(;;) {
        if(!mutex->owner) {
            take(mutex, self);
            return true;
        }
        uint32_t remaining = kernel_remaining(deadline);
        if(remaining == 0) {
            // This waiter has left the wait list: the holder gives back what it lent.
            update_inherited_priority(mutex->owner);
            return false;
        }
        kernel_internal_raise_priority(mutex->owner, self->priority);
        kernel_wait(&mutex->waiters, remaining);
    }
}

bool kernel_mutex_give(KernelMutex* mutex) {
    kernel_internal_poll();
    KernelTask* self = kernel_internal_mutex_taker();
    if(!mutex->owner) return false;
    if(mutex->owner != self) {
        if(mutex->recursive) return false;
        kernel_internal_fatal("FreeRTOS Assert");
    }
    if(--mutex->depth > 0) return true;
    untake(mutex);
    kernel_wake_one(&mutex->waiters);
    update_inherited_priority(self);
    kernel_internal_preempt_point();
    return true;
}

// --- Queue -------------------------------------------------------------------------------

void kernel_queue_init(KernelQueue* queue, uint8_t* storage, uint32_t capacity, uint32_t msg_size) {
    queue->storage = storage;
    queue->capacity = capacity;
    queue->msg_size = msg_size;
    queue->head = queue->count = 0;
    kernel_wait_list_init(&queue->senders);
    kernel_wait_list_init(&queue->receivers);
}

static bool queue_put(KernelQueue* queue, const void* msg, bool* woken) {
    if(queue->count == queue->capacity) return false;
    uint32_t slot = (queue->head + queue->count) % queue->capacity;
    memcpy(queue->storage + size_t(slot) * queue->msg_size, msg, queue->msg_size);
    queue->count++;
    KernelTask* task = kernel_wake_one(&queue->receivers);
    if(woken) *woken = woke_better(task);
    return true;
}

static bool queue_get(KernelQueue* queue, void* msg, bool* woken) {
    if(queue->count == 0) return false;
    memcpy(msg, queue->storage + size_t(queue->head) * queue->msg_size, queue->msg_size);
    queue->head = (queue->head + 1) % queue->capacity;
    queue->count--;
    KernelTask* task = kernel_wake_one(&queue->senders);
    if(woken) *woken = woke_better(task);
    return true;
}

bool kernel_queue_send(KernelQueue* queue, const void* msg, uint32_t timeout) {
    kernel_internal_poll();
    bool sent = wait_until(&queue->senders, timeout, [&] { return queue->count < queue->capacity; }) &&
                queue_put(queue, msg, nullptr);
    kernel_internal_preempt_point();
    return sent;
}

bool kernel_queue_send_from_isr(KernelQueue* queue, const void* msg, bool* woken) {
    if(woken) *woken = false;
    return queue_put(queue, msg, woken);
}

bool kernel_queue_receive(KernelQueue* queue, void* msg, uint32_t timeout) {
    kernel_internal_poll();
    bool received = wait_until(&queue->receivers, timeout, [&] { return queue->count > 0; }) &&
                    queue_get(queue, msg, nullptr);
    kernel_internal_preempt_point();
    return received;
}

bool kernel_queue_receive_from_isr(KernelQueue* queue, void* msg, bool* woken) {
    if(woken) *woken = false;
    return queue_get(queue, msg, woken);
}

void kernel_queue_reset(KernelQueue* queue) {
    queue->head = queue->count = 0;
    kernel_wake_one(&queue->senders);
    kernel_internal_preempt_point();
}

// --- Event group -------------------------------------------------------------------------

namespace {
void (*event_group_observer)(KernelEventGroup*, uint32_t, uint32_t) = nullptr;

bool event_condition(uint32_t bits, uint32_t wanted, bool all) {
    return all ? (bits & wanted) == wanted : (bits & wanted) != 0;
}

constexpr uint32_t WAIT_ALL = 1;
constexpr uint32_t WAIT_CLEAR = 2;

void deferred_set(void* object, uint32_t bits) {
    auto* group = static_cast<KernelEventGroup*>(object);
    kernel_event_group_set(group, bits);
    if(event_group_observer) event_group_observer(group, bits, 0);
}

void deferred_clear(void* object, uint32_t bits) {
    auto* group = static_cast<KernelEventGroup*>(object);
    uint32_t before = kernel_event_group_clear(group, bits);
    if(event_group_observer) event_group_observer(group, 0, before & bits);
}
} // namespace

void kernel_event_group_init(KernelEventGroup* group) {
    group->bits = 0;
    kernel_wait_list_init(&group->waiters);
}

void kernel_event_group_set_observer(void (*observer)(KernelEventGroup*, uint32_t, uint32_t)) {
    event_group_observer = observer;
}

uint32_t kernel_event_group_set(KernelEventGroup* group, uint32_t bits) {
    group->bits |= bits;
    uint32_t to_clear = 0;
    KernelTask* task = kernel_wait_list_first(&group->waiters);
    while(task) {
        KernelLink* next_link = task->wait_link.next;
        KernelTask* next = next_link == &group->waiters.head
                               ? nullptr
                               : reinterpret_cast<KernelTask*>(reinterpret_cast<uint8_t*>(next_link) -
                                                               offsetof(KernelTask, wait_link));
        if(event_condition(group->bits, task->wait_bits, task->wait_options & WAIT_ALL)) {
            task->wait_result = group->bits;
            if(task->wait_options & WAIT_CLEAR) to_clear |= task->wait_bits;
            kernel_wake_task(task);
        }
        task = next;
    }
    group->bits &= ~to_clear;
    uint32_t result = group->bits;
    if(!kernel_in_isr()) kernel_internal_preempt_point();
    return result;
}

uint32_t kernel_event_group_clear(KernelEventGroup* group, uint32_t bits) {
    uint32_t before = group->bits;
    group->bits &= ~bits;
    return before;
}

bool kernel_event_group_set_from_isr(KernelEventGroup* group, uint32_t bits) {
    return kernel_internal_defer(deferred_set, group, bits);
}

bool kernel_event_group_clear_from_isr(KernelEventGroup* group, uint32_t bits) {
    return kernel_internal_defer(deferred_clear, group, bits);
}

bool kernel_event_group_wait(KernelEventGroup* group, uint32_t bits, bool all, bool clear, uint32_t timeout,
                             uint32_t* result) {
    kernel_internal_poll();
    if(event_condition(group->bits, bits, all)) {
        *result = group->bits;
        if(clear) group->bits &= ~bits;
        return true;
    }
    if(timeout == 0) {
        *result = group->bits;
        return false;
    }
    KernelTask* self = kernel_task_current();
    self->wait_bits = bits;
    self->wait_options = (all ? WAIT_ALL : 0) | (clear ? WAIT_CLEAR : 0);
    // The setter checks the condition and hands over the bits, so one wake-up suffices.
    bool woken = kernel_wait(&group->waiters, timeout);
    *result = woken ? self->wait_result : group->bits;
    return woken;
}

// --- Stream buffer -------------------------------------------------------------------------

void kernel_stream_buffer_init(KernelStreamBuffer* buffer, uint8_t* storage, size_t capacity, size_t trigger) {
    if(trigger > capacity) kernel_internal_fatal("FreeRTOS Assert");
    buffer->storage = storage;
    buffer->length = capacity + 1;
    buffer->head = buffer->tail = 0;
    buffer->trigger = std::max<size_t>(trigger, 1);
    kernel_wait_list_init(&buffer->reader);
    kernel_wait_list_init(&buffer->writer);
}

size_t kernel_stream_buffer_available(const KernelStreamBuffer* buffer) {
    return (buffer->tail + buffer->length - buffer->head) % buffer->length;
}

size_t kernel_stream_buffer_space(const KernelStreamBuffer* buffer) {
    return buffer->length - 1 - kernel_stream_buffer_available(buffer);
}

static size_t stream_write(KernelStreamBuffer* buffer, const void* data, size_t length, bool* woken) {
    size_t n = std::min(length, kernel_stream_buffer_space(buffer));
    const auto* src = static_cast<const uint8_t*>(data);
    for(size_t done = 0; done < n;) {
        size_t chunk = std::min(n - done, buffer->length - buffer->tail);
        memcpy(buffer->storage + buffer->tail, src + done, chunk);
        buffer->tail = (buffer->tail + chunk) % buffer->length;
        done += chunk;
    }
    if(n > 0 && kernel_stream_buffer_available(buffer) >= buffer->trigger) {
        KernelTask* task = kernel_wake_one(&buffer->reader);
        if(woken) *woken = woke_better(task);
    }
    return n;
}

static size_t stream_read(KernelStreamBuffer* buffer, void* data, size_t length, bool* woken) {
    size_t n = std::min(length, kernel_stream_buffer_available(buffer));
    auto* dst = static_cast<uint8_t*>(data);
    for(size_t done = 0; done < n;) {
        size_t chunk = std::min(n - done, buffer->length - buffer->head);
        memcpy(dst + done, buffer->storage + buffer->head, chunk);
        buffer->head = (buffer->head + chunk) % buffer->length;
        done += chunk;
    }
    if(n > 0) {
        KernelTask* task = kernel_wake_one(&buffer->writer);
        if(woken) *woken = woke_better(task);
    }
    return n;
}

size_t kernel_stream_buffer_send(KernelStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout) {
    kernel_internal_poll();
    size_t required = std::min(length, buffer->length - 1);
    wait_until(&buffer->writer, timeout, [&] { return kernel_stream_buffer_space(buffer) >= required; });
    size_t n = stream_write(buffer, data, length, nullptr);
    kernel_internal_preempt_point();
    return n;
}

size_t kernel_stream_buffer_send_from_isr(KernelStreamBuffer* buffer, const void* data, size_t length, bool* woken) {
    if(woken) *woken = false;
    return stream_write(buffer, data, length, woken);
}

size_t kernel_stream_buffer_receive(KernelStreamBuffer* buffer, void* data, size_t length, uint32_t timeout) {
    kernel_internal_poll();
    if(kernel_stream_buffer_available(buffer) == 0 && timeout != 0) {
        // One wait: a send that reaches the trigger level wakes it, else the time-out.
        kernel_wait(&buffer->reader, timeout);
    }
    size_t n = stream_read(buffer, data, length, nullptr);
    kernel_internal_preempt_point();
    return n;
}

size_t kernel_stream_buffer_receive_from_isr(KernelStreamBuffer* buffer, void* data, size_t length, bool* woken) {
    if(woken) *woken = false;
    return stream_read(buffer, data, length, woken);
}

bool kernel_stream_buffer_reset(KernelStreamBuffer* buffer) {
    if(!kernel_wait_list_empty(&buffer->reader) || !kernel_wait_list_empty(&buffer->writer)) return false;
    buffer->head = buffer->tail = 0;
    return true;
}
