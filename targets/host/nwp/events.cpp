// The platform's event thread: events of the NWP reach the firmware's callbacks here, on a
// runtime thread of the driver's priority, as the chip maker's library does it on the chip.
#include <cstring>

#include "vexo/kernel/objects.h"
#include "nwp/nwp_host.h"
#include "vexo/core/check.h"
#include "vexo/core/thread.h"

namespace {

constexpr uint32_t EVENT_DATA_MAX = 32;
constexpr uint32_t EVENT_QUEUE_LENGTH = 8;
constexpr VexoThreadPriority EVENT_THREAD_PRIORITY = VexoThreadPriority(27);

struct Event {
    NwpEventDispatch dispatch;
    sl_wifi_event_t event;
    uint32_t length;
    uint8_t data[EVENT_DATA_MAX];
};

struct Events {
    KernelQueue queue;
    uint8_t storage[EVENT_QUEUE_LENGTH * sizeof(Event)];
    VexoThread* thread = nullptr;
};

Events events;

int32_t event_thread(void*) {
    for(;;) {
        Event e;
        if(!kernel_queue_receive(&events.queue, &e, KERNEL_WAIT_FOREVER)) continue;
        e.dispatch(e.event, e.data, e.length);
    }
}

} // namespace

void nwp_events_start(void) {
    kernel_queue_init(&events.queue, events.storage, EVENT_QUEUE_LENGTH, sizeof(Event));
    events.thread = vexo_thread_alloc_ex("SlEventThread", 2048, event_thread, nullptr);
    vexo_thread_set_priority(events.thread, EVENT_THREAD_PRIORITY);
    vexo_thread_start(events.thread);
}

void nwp_event_post(NwpEventDispatch dispatch, sl_wifi_event_t event, const void* data, uint32_t length) {
    vexo_check(length <= EVENT_DATA_MAX);
    Event e{dispatch, event, length, {}};
    if(length) memcpy(e.data, data, length);
    kernel_queue_send(&events.queue, &e, KERNEL_WAIT_FOREVER);
}
