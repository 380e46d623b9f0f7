// The event loop's internals shared with its timers.
#pragma once

#include "vexo/core/event_loop.h"

// What a timer has asked the loop to do next. Any value other than None means the timer is in the
// loop's request queue. Free is final: no later request may replace it.
typedef enum : uint8_t {
    VexoEventLoopTimerRequestNone = 0,
    VexoEventLoopTimerRequestStart = 1,
    VexoEventLoopTimerRequestStop = 2,
    VexoEventLoopTimerRequestFree = 3,
} VexoEventLoopTimerRequest;

struct VexoEventLoopTimer {
    VexoEventLoop* owner;
    VexoEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;
    uint32_t start_time;
    // Interval passed to the last start call. It is copied into interval only when the loop
    // applies that start.
    uint32_t next_interval;
    // Links in the loop's list of active timers, which is sorted by time left.
    VexoEventLoopTimer* list_prev;
    VexoEventLoopTimer* list_next;
    // Links in the request queue. They are kept apart from the list links so a timer can be in
    // both the queue and the active list at once.
    VexoEventLoopTimer* queue_prev;
    VexoEventLoopTimer* queue_next;
    VexoEventLoopTimerRequest request;
    // Set when a start is applied. Cleared when a stop is applied or when a one-shot timer fires.
    bool active;
    bool periodic;
};

struct VexoEventLoopTimerList {
    VexoEventLoopTimer* head;
    VexoEventLoopTimer* tail;
};

void vexo_event_loop_raise(VexoEventLoop* loop, uint32_t flags);
void vexo_event_loop_check_owner(VexoEventLoop* loop);
VexoEventLoopTimerList* vexo_event_loop_timer_list(VexoEventLoop* loop);
VexoEventLoopTimerList* vexo_event_loop_timer_queue(VexoEventLoop* loop);

// Timers, as the loop drives them.
uint32_t vexo_event_loop_timer_get_wait_time(VexoEventLoop* loop);
void vexo_event_loop_process_timer_queue(VexoEventLoop* loop);
bool vexo_event_loop_process_expired_timer(VexoEventLoop* loop);
