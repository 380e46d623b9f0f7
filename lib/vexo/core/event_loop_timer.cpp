// Event-loop timers. Every change is a request that the loop applies at its next wake-up,
// so the sorted list of active timers belongs to the loop alone.
#include <cstdlib>

#include "vexo/core/check.h"
#include "vexo/core/event_loop_i.h"
#include "vexo/core/kernel.h"

namespace {

// Ticks until the timer is due, or zero once it is due or overdue. Unsigned subtraction keeps
// elapsed correct across a counter wrap: with start 0xFFFFFFF0 and now 0x10, elapsed is 0x20.
uint32_t remaining(const VexoEventLoopTimer* timer, uint32_t now) {
    uint32_t elapsed = now - timer->start_time; // modulo 2^32: the counter may wrap
    return elapsed >= timer->interval ? 0 : timer->interval - elapsed;
}

// A null neighbour means the timer was the head or the tail, so the list's own end pointer takes
// the other link instead.
void list_remove(VexoEventLoopTimerList* list, VexoEventLoopTimer* timer) {
    (timer->list_prev ? timer->list_prev->list_next : list->head) = timer->list_next;
    (timer->list_next ? timer->list_next->list_prev : list->tail) = timer->list_prev;
    timer->list_prev = timer->list_next = nullptr;
}

// Walk from the end and insert after the first timer that is due no later than this one,
// so that among equals the one inserted last fires last.
void list_insert(VexoEventLoopTimerList* list, VexoEventLoopTimer* timer) {
    VexoCriticalSection critical;
    uint32_t now = vexo_get_tick();
    // Every comparison uses the same tick reading, so the order reflects time left at a single
    // instant.
    uint32_t own = remaining(timer, now);
    VexoEventLoopTimer* after = list->tail;
    while(after && remaining(after, now) > own) after = after->list_prev;
    // A null after means every listed timer has more time left, so this one becomes the head.
    // Example: with times left 5, 10 and 10, a new timer with 10 goes after the second 10.
    timer->list_prev = after;
    timer->list_next = after ? after->list_next : list->head;
    (timer->list_next ? timer->list_next->list_prev : list->tail) = timer;
    (after ? after->list_next : list->head) = timer;
}

void queue_remove(VexoEventLoopTimerList* queue, VexoEventLoopTimer* timer) {
    (timer->queue_prev ? timer->queue_prev->queue_next : queue->head) = timer->queue_next;
    (timer->queue_next ? timer->queue_next->queue_prev : queue->tail) = timer->queue_prev;
    timer->queue_prev = timer->queue_next = nullptr;
}

// Appends at the tail, so requests are applied in the order they were made.
void queue_append(VexoEventLoopTimerList* queue, VexoEventLoopTimer* timer) {
    timer->queue_next = nullptr;
    timer->queue_prev = queue->tail;
    (queue->tail ? queue->tail->queue_next : queue->head) = timer;
    queue->tail = timer;
}

// Only the latest request counts. A timer already queued is unlinked and appended again with the
// new request. A pending Free must never be replaced. Raising the timer flag wakes the loop so it
// applies the queue.
void request(VexoEventLoopTimer* timer, VexoEventLoopTimerRequest what) {
    vexo_check(timer);
    vexo_event_loop_check_owner(timer->owner);
    VexoEventLoopTimerList* queue = vexo_event_loop_timer_queue(timer->owner);
    if(timer->request != VexoEventLoopTimerRequestNone) {
        vexo_check(timer->request != VexoEventLoopTimerRequestFree);
        queue_remove(queue, timer);
    }
    timer->request = what;
    queue_append(queue, timer);
    vexo_event_loop_raise(timer->owner, VexoEventLoopFlagTimer);
}

} // namespace

// The timer does nothing until the loop applies a start request for it. Allocation only records
// the owner, callback, context and type.
VexoEventLoopTimer* vexo_event_loop_timer_alloc(VexoEventLoop* loop, VexoEventLoopTimerCallback callback,
                                                VexoEventLoopTimerType type, void* context) {
    vexo_event_loop_check_owner(loop);
    vexo_check(callback);
    vexo_check(type == VexoEventLoopTimerTypeOnce || type == VexoEventLoopTimerTypePeriodic);
    auto* timer = static_cast<VexoEventLoopTimer*>(malloc(sizeof(VexoEventLoopTimer)));
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == VexoEventLoopTimerTypePeriodic;
    return timer;
}

void vexo_event_loop_timer_start(VexoEventLoopTimer* timer, uint32_t interval) {
    request(timer, VexoEventLoopTimerRequestStart);
    // The loop reads next_interval only when it applies the queue, so setting it after queuing
    // still takes effect.
    timer->next_interval = interval;
}

void vexo_event_loop_timer_stop(VexoEventLoopTimer* timer) { request(timer, VexoEventLoopTimerRequestStop); }

void vexo_event_loop_timer_free(VexoEventLoopTimer* timer) { request(timer, VexoEventLoopTimerRequestFree); }

// Reports the applied state only. A start or stop still in the queue is not reflected until the
// loop processes it.
bool vexo_event_loop_timer_is_running(VexoEventLoopTimer* timer) {
    vexo_check(timer);
    vexo_event_loop_check_owner(timer->owner);
    return timer->active;
}

// The head has the least time left, so its remaining time is how long the loop may sleep. With no
// active timer the loop waits forever.
uint32_t vexo_event_loop_timer_get_wait_time(VexoEventLoop* loop) {
    VexoEventLoopTimer* first = vexo_event_loop_timer_list(loop)->head;
    return first ? remaining(first, vexo_get_tick()) : VexoWaitForever;
}

// Applies queued requests in order. An active timer is first taken out of the sorted list, so a
// restart reinserts it with a fresh start time and a stop just leaves it out. A queued timer with
// request None is treated as fatal.
void vexo_event_loop_process_timer_queue(VexoEventLoop* loop) {
    VexoEventLoopTimerList* list = vexo_event_loop_timer_list(loop);
    VexoEventLoopTimerList* queue = vexo_event_loop_timer_queue(loop);
    while(VexoEventLoopTimer* timer = queue->head) {
        queue_remove(queue, timer);
        if(timer->active) list_remove(list, timer);
        switch(timer->request) {
        case VexoEventLoopTimerRequestStart:
            timer->active = true;
            timer->interval = timer->next_interval;
            // The interval counts from the moment the loop applies the start, not from the start
            // call.
            timer->start_time = vexo_get_tick();
            timer->request = VexoEventLoopTimerRequestNone;
            list_insert(list, timer);
            break;
        case VexoEventLoopTimerRequestStop:
            timer->active = false;
            timer->request = VexoEventLoopTimerRequestNone;
            break;
        case VexoEventLoopTimerRequestFree:
            free(timer);
            break;
        default:
            vexo_crash(nullptr);
        }
    }
}

// Fires at most the single earliest timer and reports whether it did, so the loop can call again
// until nothing is due. A head timer with a pending stop or free is left for the queue processing.
bool vexo_event_loop_process_expired_timer(VexoEventLoop* loop) {
    VexoEventLoopTimerList* list = vexo_event_loop_timer_list(loop);
    VexoEventLoopTimer* timer = list->head;
    uint32_t now = vexo_get_tick();
    if(!timer || now - timer->start_time < timer->interval) return false;
    if(timer->request == VexoEventLoopTimerRequestStop || timer->request == VexoEventLoopTimerRequestFree) return false;
    list_remove(list, timer);
    if(timer->periodic) {
        // Missed periods are skipped, never fired in a burst.
        uint32_t elapsed = now - timer->start_time;
        // Advances start by whole intervals. Example: interval 100, start 1000, now 1250. Elapsed
        // is 250, so start becomes 1200 and the next firing is due at 1300. This one call stands
        // for the periods due at 1100 and 1200. A zero interval moves start to now.
        timer->start_time += timer->interval ? (elapsed / timer->interval) * timer->interval : elapsed;
        list_insert(list, timer);
    } else {
        timer->active = false;
    }
    // The callback runs after the list is updated, so it may start, stop or free this timer. Those
    // calls only queue a request.
    timer->callback(timer->context);
    return true;
}
