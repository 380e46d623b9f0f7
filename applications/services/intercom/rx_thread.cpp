// The receive thread: one fixed 1024-byte transfer per frame into the single receive frame,
// then validation and dispatch to the channel the frame names, in this thread.
#include "intercom/intercom_i.h"
#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo/core/record.h"

namespace {

constexpr const char* TAG_CHANNEL = "IntercomChannel";
constexpr uint32_t RX_THREAD_STACK_SIZE = 2048;

// Thread flags of the receive thread.
enum : uint32_t {
    RxFlagFrame = 0x1, // the transfer completed
    RxFlagStop = 0x2,  // the link failed
};

void rx_serial_callback(VexoHalSerialHandle*, VexoHalSerialRxEvent event, void* context) {
    if(event & VexoHalSerialRxEventData) {
        vexo_thread_flags_set(vexo_thread_get_id(static_cast<Intercom*>(context)->rx_thread), RxFlagFrame);
    }
}

// Runs in whichever thread changed the status, with the state locked: only leave a note.
void rx_state_callback(const void* item, void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    if(*static_cast<const IntercomStatus*>(item) == IntercomStatusOk) return;
    intercom->rx_stop = true;
    vexo_thread_flags_set(vexo_thread_get_id(intercom->rx_thread), RxFlagStop);
}

[[noreturn]] void rx_thread_stop() {
    for(;;) vexo_thread_suspend(vexo_thread_get_current_id());
}

void dispatch(Intercom* intercom) {
    const IntercomFrame* frame = &intercom->rx_frame;
    if(!intercom_frame_is_valid(frame)) {
        intercom_tap_frame(IntercomTapDirectionFromHost, frame, IntercomTapVerdictInvalid);
        intercom_set_status(intercom, IntercomStatusErrorFraming);
        return;
    }
    if(frame->channel_id >= IntercomChannelIdMax) {
        intercom_tap_frame(IntercomTapDirectionFromHost, frame, IntercomTapVerdictUnknownChannel);
        // A valid frame for a channel that does not exist: the host's mistake, not the line's.
        VEXO_LOG_W(TAG_CHANNEL, "Frame for unknown channel %u dropped", unsigned(frame->channel_id));
        return;
    }
    IntercomChannel* channel = &intercom->channels[frame->channel_id];
    intercom_tap_frame(IntercomTapDirectionFromHost, frame,
                       channel->rx_callback ? IntercomTapVerdictTaken : IntercomTapVerdictNoReceiver);
    intercom_channel_call_callback(channel, frame);
}

int32_t intercom_rx_thread(void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    vexo_hal_serial_set_rx_callback(intercom->serial, rx_serial_callback, intercom);
    IntercomRxWatchdogCtx watchdog_ctx{static_cast<IntercomWatchdog*>(vexo_record_open("intercom_watchdog")),
                                       intercom->serial};
    for(;;) {
        if(intercom->rx_stop) rx_thread_stop();
        vexo_hal_serial_dma_rx_start(watchdog_ctx.serial, reinterpret_cast<uint8_t*>(&intercom->rx_frame),
                                     sizeof(IntercomFrame));
        uint32_t flags = vexo_thread_flags_wait(RxFlagFrame | RxFlagStop, VexoFlagWaitAny, VexoWaitForever);
        vexo_check(int32_t(flags) >= 0);
        if(intercom->rx_stop) rx_thread_stop();
        intercom_watchdog_arm(watchdog_ctx.watchdog);
        dispatch(intercom);
        // A failed link leaves the watchdog armed: the stall it sees ends the system.
        if(intercom->rx_stop) rx_thread_stop();
        if(vexo_hal_serial_rx_available(watchdog_ctx.serial)) {
            intercom_watchdog_arm(watchdog_ctx.watchdog);
        } else {
            intercom_watchdog_disarm(watchdog_ctx.watchdog);
        }
    }
}

} // namespace

void intercom_start_rx_thread(Intercom* intercom) {
    vexo_check(intercom && intercom->rx_thread == nullptr);
    intercom->rx_stop = false;
    intercom->rx_thread =
        vexo_thread_alloc_service("IntercomRxSrv", RX_THREAD_STACK_SIZE, intercom_rx_thread, intercom);
    vexo_state_subscribe(intercom->state, rx_state_callback, intercom);
    vexo_thread_start(intercom->rx_thread);
}
