// Kernel objects: semaphores, mutexes, queues, event groups and stream buffers. Blocking calls are for threads; *_from_isr calls never block and say
// whether they woke a thread that should preempt the running one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexo/kernel/kernel.h"

struct KernelSemaphore {
    uint32_t count;
    uint32_t max;
    KernelWaitList takers;
};
void kernel_semaphore_init(KernelSemaphore* sem, uint32_t max, uint32_t initial);
bool kernel_semaphore_take(KernelSemaphore* sem, uint32_t timeout);
bool kernel_semaphore_take_from_isr(KernelSemaphore* sem, bool* woken);
bool kernel_semaphore_give(KernelSemaphore* sem);
bool kernel_semaphore_give_from_isr(KernelSemaphore* sem, bool* woken);

struct KernelMutex {
    KernelTask* owner;
    KernelLink held_link; // in the owner's list of held mutexes
    uint32_t depth;
    bool recursive;
    KernelWaitList waiters;
};
void kernel_mutex_init(KernelMutex* mutex, bool recursive);
// Before the scheduler runs, a take does not wait: it succeeds when the mutex is free.
bool kernel_mutex_take(KernelMutex* mutex, uint32_t timeout);
// False when the mutex is not taken, or (recursive kind) not taken by the caller.
bool kernel_mutex_give(KernelMutex* mutex);

struct KernelQueue {
    uint8_t* storage;
    uint32_t msg_size;
    uint32_t capacity;
    uint32_t head;
    uint32_t count;
    KernelWaitList senders;
    KernelWaitList receivers;
};
void kernel_queue_init(KernelQueue* queue, uint8_t* storage, uint32_t capacity, uint32_t msg_size);
bool kernel_queue_send(KernelQueue* queue, const void* msg, uint32_t timeout);
bool kernel_queue_send_from_isr(KernelQueue* queue, const void* msg, bool* woken);
bool kernel_queue_receive(KernelQueue* queue, void* msg, uint32_t timeout);
bool kernel_queue_receive_from_isr(KernelQueue* queue, void* msg, bool* woken);
void kernel_queue_reset(KernelQueue* queue);

struct KernelEventGroup {
    uint32_t bits;
    KernelWaitList waiters;
};
void kernel_event_group_init(KernelEventGroup* group);
// Returns the bits after setting (waiters that clear on exit may have taken theirs).
uint32_t kernel_event_group_set(KernelEventGroup* group, uint32_t bits);
// Returns the bits before clearing.
uint32_t kernel_event_group_clear(KernelEventGroup* group, uint32_t bits);
// From interrupts the change runs later on the timer task; false when it cannot be queued.
bool kernel_event_group_set_from_isr(KernelEventGroup* group, uint32_t bits);
bool kernel_event_group_clear_from_isr(KernelEventGroup* group, uint32_t bits);
// True when the condition held; *result is the group's bits at that moment (or on
// time-out, the bits then).
bool kernel_event_group_wait(KernelEventGroup* group, uint32_t bits, bool all, bool clear, uint32_t timeout,
                             uint32_t* result);
// Called by the group's owner after a deferred change ran (event-loop links).
void kernel_event_group_set_observer(void (*observer)(KernelEventGroup* group, uint32_t set, uint32_t cleared));

struct KernelStreamBuffer {
    uint8_t* storage; // length bytes
    size_t length;    // capacity + 1
    size_t head;      // next byte to read
    size_t tail;      // next byte to write
    size_t trigger;
    KernelWaitList reader;
    KernelWaitList writer;
};
// A trigger level above the capacity could never wake a reader: the kernel asserts.
void kernel_stream_buffer_init(KernelStreamBuffer* buffer, uint8_t* storage, size_t capacity, size_t trigger);
size_t kernel_stream_buffer_send(KernelStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout);
size_t kernel_stream_buffer_send_from_isr(KernelStreamBuffer* buffer, const void* data, size_t length, bool* woken);
size_t kernel_stream_buffer_receive(KernelStreamBuffer* buffer, void* data, size_t length, uint32_t timeout);
size_t kernel_stream_buffer_receive_from_isr(KernelStreamBuffer* buffer, void* data, size_t length, bool* woken);
size_t kernel_stream_buffer_available(const KernelStreamBuffer* buffer);
size_t kernel_stream_buffer_space(const KernelStreamBuffer* buffer);
bool kernel_stream_buffer_reset(KernelStreamBuffer* buffer);
