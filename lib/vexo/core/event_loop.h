// The per-thread event loop: waits on primitives, timers, pended callbacks and custom events,
// and calls back in its own thread.
#pragma once

#include <cstdint>

#include "vexo/core/event_loop_link.h"
#include "vexo/core/primitives.h"
#include "vexo/core/thread.h"

// Opaque handle; its fields are private to event_loop.cpp.
typedef struct VexoEventLoop VexoEventLoop;
typedef struct VexoEventLoopTimer VexoEventLoopTimer;
// An untyped object pointer, so any subscribable primitive can be passed in; the contract tells
// the loop how to read it.
typedef void VexoEventLoopObject;

// Distinct single bits, so several of them OR together into one notification word and come back as
// a set.
typedef enum : uint32_t {
    VexoEventLoopFlagEvent = 1,
    VexoEventLoopFlagStop = 2,
    VexoEventLoopFlagTimer = 4,
    VexoEventLoopFlagPending = 8,
    VexoEventLoopFlagCustom = 16,
} VexoEventLoopFlag;

// run sets Running, and only a stop sets Stopped; free requires Stopped.
typedef enum : uint8_t {
    VexoEventLoopStateStopped = 0,
    VexoEventLoopStateRunning = 1,
} VexoEventLoopState;

// Result of one item's callback: Complete leaves it idle, Incomplete queues it again, FreeLater
// frees it after an unsubscribe during the callback.
typedef enum : uint8_t {
    VexoEventLoopProcessStatusComplete = 0,
    VexoEventLoopProcessStatusIncomplete = 1,
    VexoEventLoopProcessStatusFreeLater = 2,
} VexoEventLoopProcessStatus;

// Every callback type runs on the loop's owner thread.
typedef void (*VexoEventLoopEventCallback)(VexoEventLoopObject* object, void* context);
typedef void (*VexoEventLoopPendingCallback)(void* context);
typedef void (*VexoEventLoopCustomCallback)(uint32_t events, void* context);
typedef void (*VexoEventLoopTimerCallback)(void* context);
typedef void (*VexoEventLoopTickCallback)(void* context);

// Returns the object's link, whose item_in and item_out slots hold the subscribing items.
typedef VexoEventLoopLink* (*VexoEventLoopContractGetLink)(VexoEventLoopObject* object);
// Reports whether the object is ready in the event's direction; level subscriptions consult it
// before and after each callback.
typedef bool (*VexoEventLoopContractGetLevel)(VexoEventLoopObject* object, VexoEventLoopEvent event);

typedef struct {
    VexoEventLoopContractGetLink get_link;
    VexoEventLoopContractGetLevel get_level;
} VexoEventLoopContract;

// Binds the loop to the calling thread; free, run, subscribe, unsubscribe and pend must be called
// from that thread.
VexoEventLoop* vexo_event_loop_alloc(void);
void vexo_event_loop_free(VexoEventLoop* loop);
void vexo_event_loop_run(VexoEventLoop* loop);
// Callable from any thread or ISR; run returns on its next wake.
void vexo_event_loop_stop(VexoEventLoop* loop);

void vexo_event_loop_subscribe_message_queue(VexoEventLoop* loop, VexoMessageQueue* queue, VexoEventLoopEvent event,
                                             VexoEventLoopEventCallback callback, void* context);
void vexo_event_loop_subscribe_stream_buffer(VexoEventLoop* loop, VexoStreamBuffer* buffer, VexoEventLoopEvent event,
                                             VexoEventLoopEventCallback callback, void* context);
void vexo_event_loop_subscribe_semaphore(VexoEventLoop* loop, VexoSemaphore* semaphore, VexoEventLoopEvent event,
                                         VexoEventLoopEventCallback callback, void* context);
// The object must be subscribed in this loop. Calling it from inside the object's own callback is
// allowed.
void vexo_event_loop_unsubscribe(VexoEventLoop* loop, VexoEventLoopObject* object);
bool vexo_event_loop_is_subscribed(VexoEventLoop* loop, VexoEventLoopObject* object);

// Callbacks run in the order they were pended.
void vexo_event_loop_pend_callback(VexoEventLoop* loop, VexoEventLoopPendingCallback callback, void* context);
void vexo_event_loop_set_custom_event_callback(VexoEventLoop* loop, VexoEventLoopCustomCallback callback,
                                               void* context);
// Callable from any context; bits accumulate until the custom callback receives them.
void vexo_event_loop_set_custom_event(VexoEventLoop* loop, uint32_t events);
// An optional periodic tick; a null callback removes it.
void vexo_event_loop_set_tick(VexoEventLoop* loop, uint32_t interval, VexoEventLoopTickCallback callback,
                              void* context);

// Timers.
typedef enum : uint8_t {
    VexoEventLoopTimerTypeOnce = 0,
    VexoEventLoopTimerTypePeriodic = 1,
} VexoEventLoopTimerType;

VexoEventLoopTimer* vexo_event_loop_timer_alloc(VexoEventLoop* loop, VexoEventLoopTimerCallback callback,
                                                VexoEventLoopTimerType type, void* context);
void vexo_event_loop_timer_start(VexoEventLoopTimer* timer, uint32_t interval);
void vexo_event_loop_timer_stop(VexoEventLoopTimer* timer);
void vexo_event_loop_timer_free(VexoEventLoopTimer* timer);
bool vexo_event_loop_timer_is_running(VexoEventLoopTimer* timer);
