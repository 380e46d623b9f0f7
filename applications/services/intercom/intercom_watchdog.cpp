// The intercom watchdog service. Arm and disarm are messages, so its timer belongs to its
// own event loop and keeps running while the intercom threads are blocked.
#include <cstdlib>

#include "intercom/intercom_i.h"
#include "vexo/core/check.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo/core/record.h"

namespace {

constexpr const char* TAG = "IntercomWatchdog";
constexpr uint32_t QUEUE_SIZE = 4;

void put(IntercomWatchdog* watchdog, IntercomWatchdogEvent event) {
    vexo_check(watchdog);
    vexo_check(vexo_message_queue_put(watchdog->queue, &event, VexoWaitForever) == VexoStatusOk);
}

void timer_callback(void*) {
    VEXO_LOG_E(TAG, "Stop condition reached");
    auto* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
    intercom_dump_frame(&intercom->rx_frame);
    vexo_record_close("intercom");
    // Let the dump leave the logging port.
    vexo_delay_ms(INTERCOM_WATCHDOG_DRAIN_MS);
    vexo_crash("Stop condition reached");
}

void queue_callback(VexoEventLoopObject* object, void* context) {
    auto* watchdog = static_cast<IntercomWatchdog*>(context);
    vexo_check(object == watchdog->queue);
    IntercomWatchdogEvent event;
    while(vexo_message_queue_get(watchdog->queue, &event, 0) == VexoStatusOk) {
        switch(event) {
        case IntercomWatchdogEventArm:
            vexo_event_loop_timer_start(watchdog->timer, INTERCOM_WATCHDOG_TIMEOUT_MS);
            break;
        case IntercomWatchdogEventDisarm:
            vexo_event_loop_timer_stop(watchdog->timer);
            break;
        default:
            vexo_crash("Invalid IntercomWatchdogEvent value");
        }
    }
}

} // namespace

void intercom_watchdog_arm(IntercomWatchdog* watchdog) { put(watchdog, IntercomWatchdogEventArm); }

void intercom_watchdog_disarm(IntercomWatchdog* watchdog) { put(watchdog, IntercomWatchdogEventDisarm); }

IntercomWatchdog* intercom_watchdog_alloc(void) {
    auto* watchdog = static_cast<IntercomWatchdog*>(malloc(sizeof(IntercomWatchdog)));
    watchdog->event_loop = vexo_event_loop_alloc();
    watchdog->queue = vexo_message_queue_alloc(QUEUE_SIZE, sizeof(IntercomWatchdogEvent));
    watchdog->timer =
        vexo_event_loop_timer_alloc(watchdog->event_loop, timer_callback, VexoEventLoopTimerTypeOnce, nullptr);
    vexo_event_loop_subscribe_message_queue(watchdog->event_loop, watchdog->queue, VexoEventLoopEventIn, queue_callback,
                                            watchdog);
    vexo_record_create("intercom_watchdog", watchdog);
    return watchdog;
}

int32_t intercom_watchdog_srv(void*) {
    IntercomWatchdog* watchdog = intercom_watchdog_alloc();
    vexo_event_loop_run(watchdog->event_loop);
    return 0;
}
