// The event loop. Wake-ups are bits in the owner thread's notification word, so repeated
// notifications merge and nothing can overflow; ready objects wait in a FIFO list.
#include "vexo/core/event_loop.h"

#include <cstdlib>

#include "vexo/core/check.h"
#include "vexo/core/event_loop_i.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo/core/primitives_i.h"
#include "vexo/core/thread_i.h"
#include "vexo/kernel/kernel.h"

namespace {

// Every bit the loop waits for: 1|2|4|8|16 = 31. Bits outside this mask in the notify word are
// ignored by run and free.
constexpr uint32_t ALL_FLAGS = VexoEventLoopFlagEvent | VexoEventLoopFlagStop | VexoEventLoopFlagTimer |
                               VexoEventLoopFlagPending | VexoEventLoopFlagCustom;

// Node of the FIFO of pended callbacks. pend_callback mallocs it, and run_pending or free releases
// it.
struct VexoEventLoopPendingQueueItem {
    VexoEventLoopPendingCallback callback;
    void* context;
    VexoEventLoopPendingQueueItem* next;
};

// events collects raised bits by OR until deliver_custom takes and clears them in one step.
struct VexoEventLoopCustom {
    uint32_t events;
    VexoEventLoopCustomCallback callback;
    void* context;
};

// prev_time advances by whole intervals rather than jumping to the current tick, so ticks keep
// their phase. After a long stall, one overdue tick is delivered per loop pass until prev_time
// catches up.
struct VexoEventLoopTick {
    uint32_t interval;
    uint32_t prev_time;
    VexoEventLoopTickCallback callback;
    void* callback_context;
};

} // namespace

// One subscription of one object in one direction. It is linked from the loop's tree, from the
// object's link slot (item_in or item_out), and from the waiting FIFO while it is queued. A null
// owner marks an item that was unsubscribed while its callback ran.
struct VexoEventLoopItem {
    VexoEventLoop* owner;
    VexoEventLoopEvent event;
    VexoEventLoopObject* object;
    const VexoEventLoopContract* contract;
    VexoEventLoopEventCallback callback;
    void* callback_context;
    VexoEventLoopItem* wait_prev;
    VexoEventLoopItem* wait_next;
    // Keeps an item in the FIFO at most once, so repeated notifications before it is processed
    // collapse into one entry.
    bool waiting;
    VexoEventLoopItem* tree_next; // subscriptions, ordered by object address
};

struct VexoEventLoop {
    VexoThreadId thread_id;
    VexoEventLoopState state;
    // The item whose callback is running; unsubscribe compares against it to put off the free.
    VexoEventLoopItem* current_item;
    VexoEventLoopItem* tree;
    VexoEventLoopItem* waiting_head;
    VexoEventLoopItem* waiting_tail;
    VexoEventLoopTimerList timer_list;
    VexoEventLoopTimerList timer_queue;
    VexoEventLoopPendingQueueItem* pending_head;
    VexoEventLoopPendingQueueItem* pending_tail;
    VexoEventLoopTick tick;
    VexoEventLoopCustom custom;
    // True only when alloc installed owner_signal, so free removes only a callback this loop set.
    bool own_signal_callback;
};

namespace {

// Level tests of the three subscribable primitives.
VexoEventLoopLink* queue_link(VexoEventLoopObject* object) {
    return &static_cast<VexoMessageQueue*>(object)->event_loop_link;
}
// For In, ready means at least one message is queued; for Out, it means there is room for one
// more.
bool queue_level(VexoEventLoopObject* object, VexoEventLoopEvent event) {
    auto* queue = static_cast<VexoMessageQueue*>(object);
    return (event & VexoEventLoopEventMask) == VexoEventLoopEventIn ? vexo_message_queue_get_count(queue) > 0
                                                                    : vexo_message_queue_get_space(queue) > 0;
}
VexoEventLoopLink* stream_link(VexoEventLoopObject* object) {
    return &static_cast<VexoStreamBuffer*>(object)->event_loop_link;
}
bool stream_level(VexoEventLoopObject* object, VexoEventLoopEvent event) {
    auto* buffer = static_cast<VexoStreamBuffer*>(object);
    return (event & VexoEventLoopEventMask) == VexoEventLoopEventIn ? vexo_stream_buffer_bytes_available(buffer) > 0
                                                                    : vexo_stream_buffer_spaces_available(buffer) > 0;
}
VexoEventLoopLink* semaphore_link(VexoEventLoopObject* object) {
    return &static_cast<VexoSemaphore*>(object)->event_loop_link;
}
bool semaphore_level(VexoEventLoopObject* object, VexoEventLoopEvent event) {
    auto* semaphore = static_cast<VexoSemaphore*>(object);
    return (event & VexoEventLoopEventMask) == VexoEventLoopEventIn ? vexo_semaphore_get_count(semaphore) > 0
                                                                    : vexo_semaphore_get_space(semaphore) > 0;
}

// One pair of accessors per primitive type; items keep a pointer to one of these three.
constexpr VexoEventLoopContract MESSAGE_QUEUE_CONTRACT = {queue_link, queue_level};
constexpr VexoEventLoopContract STREAM_BUFFER_CONTRACT = {stream_link, stream_level};
constexpr VexoEventLoopContract SEMAPHORE_CONTRACT = {semaphore_link, semaphore_level};

// The thread id stored at alloc is the thread pointer, used here as the kernel task.
KernelTask* owner_task(VexoEventLoop* loop) { return static_cast<KernelTask*>(loop->thread_id); }

// Signal 0 stops the loop; any other signal returns false.
bool owner_signal(uint32_t signal, void*, void* context) {
    if(signal != 0) return false;
    vexo_event_loop_stop(static_cast<VexoEventLoop*>(context));
    return true;
}

void waiting_append(VexoEventLoop* loop, VexoEventLoopItem* item) {
    item->wait_next = nullptr;
    item->wait_prev = loop->waiting_tail;
    (loop->waiting_tail ? loop->waiting_tail->wait_next : loop->waiting_head) = item;
    loop->waiting_tail = item;
    item->waiting = true;
}

void waiting_remove(VexoEventLoop* loop, VexoEventLoopItem* item) {
    (item->wait_prev ? item->wait_prev->wait_next : loop->waiting_head) = item->wait_next;
    (item->wait_next ? item->wait_next->wait_prev : loop->waiting_tail) = item->wait_prev;
    item->wait_prev = item->wait_next = nullptr;
    item->waiting = false;
}

// Inside a critical section.
void notify_item(VexoEventLoopItem* item) {
    vexo_assert(item->owner);
    VexoEventLoop* loop = item->owner;
    if(!item->waiting) waiting_append(loop, item);
    vexo_event_loop_raise(loop, VexoEventLoopFlagEvent);
}

// Linear walk of the address-sorted list; returns nullptr when the object has no subscription in
// this loop.
VexoEventLoopItem* tree_find(VexoEventLoop* loop, VexoEventLoopObject* object) {
    for(VexoEventLoopItem* item = loop->tree; item; item = item->tree_next) {
        if(item->object == object) return item;
    }
    return nullptr;
}

void tree_insert(VexoEventLoop* loop, VexoEventLoopItem* item) {
    VexoEventLoopItem** link = &loop->tree;
    while(*link && (*link)->object < item->object) link = &(*link)->tree_next;
    item->tree_next = *link;
    *link = item;
}

// The item must be in the list; the walk has no end-of-list check.
void tree_remove(VexoEventLoop* loop, VexoEventLoopItem* item) {
    VexoEventLoopItem** link = &loop->tree;
    while(*link != item) link = &(*link)->tree_next;
    *link = item->tree_next;
}

// Only the owner thread may subscribe, and each object gets one subscription per loop, in either
// In or Out. The object's link slot for that direction must also be empty, so no other loop can
// already hold it.
void subscribe(VexoEventLoop* loop, VexoEventLoopObject* object, const VexoEventLoopContract* contract,
               VexoEventLoopEvent event, VexoEventLoopEventCallback callback, void* context) {
    vexo_event_loop_check_owner(loop);
    vexo_check(object && callback);
    auto* item = static_cast<VexoEventLoopItem*>(malloc(sizeof(VexoEventLoopItem)));
    VexoCriticalSection critical;
    vexo_check(tree_find(loop, object) == nullptr);
    *item = VexoEventLoopItem{loop, event, object, contract, callback, context, nullptr, nullptr, false, nullptr};
    tree_insert(loop, item);
    VexoEventLoopLink* link = contract->get_link(object);
    switch(event & VexoEventLoopEventMask) {
    case VexoEventLoopEventIn:
        vexo_check(link->item_in == nullptr);
        link->item_in = item;
        break;
    case VexoEventLoopEventOut:
        vexo_check(link->item_out == nullptr);
        link->item_out = item;
        break;
    default:
        vexo_crash(nullptr);
    }
    // A level subscription whose object is ready right now is queued at once. An edge subscription
    // waits for the next link notify.
    if(!(event & VexoEventLoopEventFlagEdge) && contract->get_level(object, event)) notify_item(item);
}

// Handles at most one queued item per call and returns false when the FIFO is empty.
bool process_item(VexoEventLoop* loop) {
    VexoEventLoopItem* item;
    {
        VexoCriticalSection critical;
        item = loop->waiting_head;
        if(!item) return false;
        waiting_remove(loop, item);
    }
    // A Once item is unsubscribed before its callback runs. current_item is set first, so
    // unsubscribe clears owner instead of freeing, and the free happens below after the callback.
    if(item->event & VexoEventLoopEventFlagOnce) {
        loop->current_item = item;
        vexo_event_loop_unsubscribe(loop, item->object);
    }
    loop->current_item = item;
    VexoEventLoopProcessStatus status = VexoEventLoopProcessStatusComplete;
    if(item->event & VexoEventLoopEventFlagEdge) {
        item->callback(item->object, item->callback_context);
    } else if(item->contract->get_level(item->object, item->event)) {
        item->callback(item->object, item->callback_context);
        if(item->contract->get_level(item->object, item->event)) status = VexoEventLoopProcessStatusIncomplete;
    }
    loop->current_item = nullptr;
    // A null owner means the item was unsubscribed, by Once or inside the callback, so it is freed
    // only now that the callback has returned.
    if(item->owner == nullptr) status = VexoEventLoopProcessStatusFreeLater;
    switch(status) {
    case VexoEventLoopProcessStatusIncomplete: {
        VexoCriticalSection critical;
        notify_item(item);
        break;
    }
    case VexoEventLoopProcessStatusFreeLater:
        free(item);
        break;
    case VexoEventLoopProcessStatusComplete:
        break;
    default:
        vexo_crash(nullptr);
    }
    VexoCriticalSection critical;
    // Each wake handles one item, so the Event bit is raised again while the FIFO still holds
    // items.
    if(loop->waiting_head) vexo_event_loop_raise(loop, VexoEventLoopFlagEvent);
    return true;
}

// Each node is unlinked and freed before its callback runs. Callbacks pended from inside a
// callback join the tail and run in the same call.
void run_pending(VexoEventLoop* loop) {
    while(VexoEventLoopPendingQueueItem* p = loop->pending_head) {
        loop->pending_head = p->next;
        if(!loop->pending_head) loop->pending_tail = nullptr;
        VexoEventLoopPendingCallback callback = p->callback;
        void* context = p->context;
        free(p);
        callback(context);
    }
}

// The bits are read and cleared under a critical section, so bits set while the callback runs
// raise Custom again for the next pass. With no callback set, the bits stay until
// set_custom_event_callback raises them.
void deliver_custom(VexoEventLoop* loop) {
    if(!loop->custom.callback) return;
    uint32_t events;
    {
        VexoCriticalSection critical;
        events = loop->custom.events;
        loop->custom.events = 0;
    }
    loop->custom.callback(events, loop->custom.context);
}

uint32_t tick_wait_time(VexoEventLoop* loop) {
    if(!loop->tick.callback) return VexoWaitForever;
    // Unsigned subtraction survives tick wraparound. For example, with interval 100, prev_time 950
    // and the tick at 1020, elapsed is 70 and the wait is 30; at 1060 the wait is 0.
    uint32_t elapsed = vexo_get_tick() - loop->tick.prev_time;
    return elapsed >= loop->tick.interval ? 0 : loop->tick.interval - elapsed;
}

void process_tick(VexoEventLoop* loop) {
    if(!loop->tick.callback) return;
    if(vexo_get_tick() - loop->tick.prev_time >= loop->tick.interval) {
        loop->tick.prev_time += loop->tick.interval;
        loop->tick.callback(loop->tick.callback_context);
    }
}

} // namespace

// In an ISR, a yield is requested only when the owner task has a higher priority than the
// interrupted task. Outside an ISR, the flags are only posted.
void vexo_event_loop_raise(VexoEventLoop* loop, uint32_t flags) {
    KernelTask* task = owner_task(loop);
    if(kernel_in_isr()) {
        bool woken = kernel_task_current() && task->priority > kernel_task_current()->priority;
        kernel_notify(task, VEXO_THREAD_NOTIFY_EVENT_LOOP, flags);
        kernel_yield_from_isr(woken);
    } else {
        kernel_notify(task, VEXO_THREAD_NOTIFY_EVENT_LOOP, flags);
    }
}

void vexo_event_loop_check_owner(VexoEventLoop* loop) {
    vexo_check(loop);
    // An interrupt that lands on the owner still sees the owner as the current task.
    vexo_check(!kernel_in_isr() && vexo_thread_get_current_id() == loop->thread_id);
}

VexoEventLoopTimerList* vexo_event_loop_timer_list(VexoEventLoop* loop) { return &loop->timer_list; }
VexoEventLoopTimerList* vexo_event_loop_timer_queue(VexoEventLoop* loop) { return &loop->timer_queue; }

// The loop belongs to the calling thread, and every owner-checked call must come from that thread.
// The event loop notify slot is cleared so bits posted before the loop existed do not wake it.
VexoEventLoop* vexo_event_loop_alloc(void) {
    VexoThread* thread = vexo_thread_get_current();
    vexo_check(thread);
    auto* loop = static_cast<VexoEventLoop*>(malloc(sizeof(VexoEventLoop)));
    loop->thread_id = thread;
    {
        VexoCriticalSection critical;
        thread->container.notify_value[VEXO_THREAD_NOTIFY_EVENT_LOOP] = 0;
        thread->container.notify_state[VEXO_THREAD_NOTIFY_EVENT_LOOP] = 0;
    }
    // owner_signal is installed only if the thread has no signal callback yet, so an existing one
    // is kept.
    if(!vexo_thread_get_signal_callback(thread)) {
        vexo_thread_set_signal_callback(thread, owner_signal, loop);
        loop->own_signal_callback = true;
    }
    return loop;
}

// The loop must be stopped, with every timer and subscription already gone. Pended callbacks left
// over are freed without being called, and leftover flag bits are only logged.
void vexo_event_loop_free(VexoEventLoop* loop) {
    vexo_event_loop_check_owner(loop);
    vexo_check(loop->state == VexoEventLoopStateStopped);
    auto* thread = static_cast<VexoThread*>(loop->thread_id);
    if(loop->own_signal_callback && thread->signal_callback == owner_signal && thread->signal_context == loop) {
        vexo_thread_set_signal_callback(thread, nullptr, nullptr);
    }
    vexo_event_loop_process_timer_queue(loop);
    vexo_check(loop->timer_list.head == nullptr);
    vexo_check(loop->waiting_head == nullptr);
    // A subscription left behind would let its object write into the freed loop.
    vexo_check(loop->tree == nullptr);
    while(VexoEventLoopPendingQueueItem* p = loop->pending_head) {
        loop->pending_head = p->next;
        free(p);
    }
    uint32_t bits = 0;
    {
        VexoCriticalSection critical;
        bits = thread->container.notify_value[VEXO_THREAD_NOTIFY_EVENT_LOOP] & ALL_FLAGS;
        thread->container.notify_value[VEXO_THREAD_NOTIFY_EVENT_LOOP] = 0;
        thread->container.notify_state[VEXO_THREAD_NOTIFY_EVENT_LOOP] = 0;
    }
    if(bits) {
        vexo_log_print_format(VexoLogLevelDebug, "VexoEventLoop", "Some events were not processed: 0x%lx",
                              static_cast<unsigned long>(bits));
    }
    free(loop);
}

void vexo_event_loop_run(VexoEventLoop* loop) {
    vexo_event_loop_check_owner(loop);
    // Restarts the tick phase at the current time on every run.
    loop->tick.prev_time = vexo_get_tick();
    loop->state = VexoEventLoopStateRunning;
    for(;;) {
        uint32_t timer_wait = vexo_event_loop_timer_get_wait_time(loop);
        uint32_t tick_wait = tick_wait_time(loop);
        // Sleeps until the sooner of the next timer and the next tick; VexoWaitForever when
        // neither is set.
        uint32_t wait = timer_wait < tick_wait ? timer_wait : tick_wait;
        uint32_t flags = 0;
        if(kernel_notify_wait(VEXO_THREAD_NOTIFY_EVENT_LOOP, 0, ALL_FLAGS, &flags, wait)) {
            flags &= ALL_FLAGS;
            // Stop takes precedence over anything else delivered in the same wake.
            if(flags & VexoEventLoopFlagStop) {
                // What came with the stop stays raised for a later run (or the free's report).
                if(flags & ~VexoEventLoopFlagStop) vexo_event_loop_raise(loop, flags & ~VexoEventLoopFlagStop);
                loop->state = VexoEventLoopStateStopped;
                return;
            }
            // Only one item per pass; process_item raises Event again if more are waiting.
            if(flags & VexoEventLoopFlagEvent) process_item(loop);
            if(flags & VexoEventLoopFlagTimer) vexo_event_loop_process_timer_queue(loop);
            if(flags & VexoEventLoopFlagPending) run_pending(loop);
            if(flags & VexoEventLoopFlagCustom) deliver_custom(loop);
        }
        // Runs on every pass, timeout or not. A tick is processed only on a pass where no timer
        // expired.
        if(!vexo_event_loop_process_expired_timer(loop)) process_tick(loop);
    }
}

// Has no owner check, so any thread or ISR may call it; raise picks the ISR path when needed.
void vexo_event_loop_stop(VexoEventLoop* loop) {
    vexo_check(loop);
    vexo_event_loop_raise(loop, VexoEventLoopFlagStop);
}

void vexo_event_loop_subscribe_message_queue(VexoEventLoop* loop, VexoMessageQueue* queue, VexoEventLoopEvent event,
                                             VexoEventLoopEventCallback callback, void* context) {
    subscribe(loop, queue, &MESSAGE_QUEUE_CONTRACT, event, callback, context);
}

void vexo_event_loop_subscribe_stream_buffer(VexoEventLoop* loop, VexoStreamBuffer* buffer, VexoEventLoopEvent event,
                                             VexoEventLoopEventCallback callback, void* context) {
    subscribe(loop, buffer, &STREAM_BUFFER_CONTRACT, event, callback, context);
}

void vexo_event_loop_subscribe_semaphore(VexoEventLoop* loop, VexoSemaphore* semaphore, VexoEventLoopEvent event,
                                         VexoEventLoopEventCallback callback, void* context) {
    subscribe(loop, semaphore, &SEMAPHORE_CONTRACT, event, callback, context);
}

// The tree, link slot and FIFO are all updated in one critical section, so an ISR's link_notify
// cannot queue the item again halfway through.
void vexo_event_loop_unsubscribe(VexoEventLoop* loop, VexoEventLoopObject* object) {
    vexo_event_loop_check_owner(loop);
    vexo_check(object);
    VexoEventLoopItem* item;
    {
        VexoCriticalSection critical;
        item = tree_find(loop, object);
        vexo_check(item && item->owner == loop);
        tree_remove(loop, item);
        VexoEventLoopLink* link = item->contract->get_link(object);
        if((item->event & VexoEventLoopEventMask) == VexoEventLoopEventIn) {
            vexo_check(link->item_in == item);
            link->item_in = nullptr;
        } else {
            vexo_check(link->item_out == item);
            link->item_out = nullptr;
        }
        if(item->waiting) waiting_remove(loop, item);
    }
    // The running callback still uses the item, so it is freed by process_item after the callback
    // returns.
    if(item == loop->current_item) {
        item->owner = nullptr; // released once its callback has returned
    } else {
        free(item);
    }
}

bool vexo_event_loop_is_subscribed(VexoEventLoop* loop, VexoEventLoopObject* object) {
    vexo_event_loop_check_owner(loop);
    return tree_find(loop, object) != nullptr;
}

// Owner-only, which is why the pending list is changed here without a critical section.
void vexo_event_loop_pend_callback(VexoEventLoop* loop, VexoEventLoopPendingCallback callback, void* context) {
    vexo_event_loop_check_owner(loop);
    vexo_check(callback);
    auto* p = static_cast<VexoEventLoopPendingQueueItem*>(malloc(sizeof(VexoEventLoopPendingQueueItem)));
    p->callback = callback;
    p->context = context;
    (loop->pending_tail ? loop->pending_tail->next : loop->pending_head) = p;
    loop->pending_tail = p;
    vexo_event_loop_raise(loop, VexoEventLoopFlagPending);
}

void vexo_event_loop_set_custom_event_callback(VexoEventLoop* loop, VexoEventLoopCustomCallback callback,
                                               void* context) {
    vexo_event_loop_check_owner(loop);
    vexo_check(callback);
    VexoCriticalSection critical;
    loop->custom.callback = callback;
    loop->custom.context = context;
    // Bits collected before a callback existed are delivered on the next pass.
    if(loop->custom.events) vexo_event_loop_raise(loop, VexoEventLoopFlagCustom);
}

// Callable from any context; bits OR together until deliver_custom reads them.
void vexo_event_loop_set_custom_event(VexoEventLoop* loop, uint32_t events) {
    vexo_check(loop);
    VexoCriticalSection critical;
    loop->custom.events |= events;
    vexo_event_loop_raise(loop, VexoEventLoopFlagCustom);
}

void vexo_event_loop_set_tick(VexoEventLoop* loop, uint32_t interval, VexoEventLoopTickCallback callback,
                              void* context) {
    vexo_event_loop_check_owner(loop);
    // A zero interval is accepted only together with a null callback, which removes the tick.
    vexo_check(!callback || interval > 0);
    // Restarts the phase: the first tick comes one interval from now.
    loop->tick = VexoEventLoopTick{interval, vexo_get_tick(), callback, context};
}

// The event must be exactly In or Out, with no flag bits, or the system crashes. An empty slot
// means nothing is subscribed, and the notify is dropped.
void vexo_event_loop_link_notify(VexoEventLoopLink* link, VexoEventLoopEvent event) {
    vexo_assert(link);
    VexoCriticalSection critical;
    VexoEventLoopItem* item;
    switch(event) {
    case VexoEventLoopEventIn:
        item = link->item_in;
        break;
    case VexoEventLoopEventOut:
        item = link->item_out;
        break;
    default:
        vexo_crash(nullptr);
    }
    if(item) notify_item(item);
}
