// The intercom service: channels, ready markers, the transmit path and the link status.
//
// One transmit frame serves every sender: a sender takes tx_semaphore, builds tx_frame and
// raises an event; the service thread starts the transfer under a 1000 ms timer, and gives
// the semaphore back once the port reports the frame sent.
#include <cstdlib>
#include <cstring>

#include "intercom/intercom_i.h"
#include "vexo/core/check.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo/core/record.h"

namespace {

constexpr const char* TAG = "IntercomSrv";
constexpr const char* TAG_CHANNEL = "IntercomChannel";

bool is_error(uint32_t flags) { return int32_t(flags) < 0; }

void tx_timer_callback(void* context) {
    intercom_set_status(static_cast<Intercom*>(context), IntercomStatusErrorTimeout);
}

void tx_complete_callback(VexoHalSerialHandle*, VexoHalSerialTxEvent event, void* context) {
    if(event & VexoHalSerialTxEventComplete) {
        vexo_event_loop_set_custom_event(static_cast<Intercom*>(context)->event_loop, IntercomEventSent);
    }
}

void state_callback(const void*, void* context) {
    vexo_event_loop_set_custom_event(static_cast<Intercom*>(context)->event_loop, IntercomEventStatus);
}

// The ready markers of the host.
void meta_handler(const void* data, size_t data_size, void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Types from 2 up belong to later versions of the protocol.
    if(data_size >= 1 && bytes[0] > IntercomMetaTypeMax) return;
    if(data_size != sizeof(IntercomMetaFrame) || bytes[0] != IntercomMetaTypeChannelReady) {
        VEXO_LOG_W(TAG_CHANNEL, "Malformed meta frame dropped (%u bytes)", unsigned(data_size));
        return;
    }
    IntercomMetaFrame meta;
    memcpy(&meta, data, sizeof meta);
    if(meta.channel_ready.channel_id >= IntercomChannelIdMeta) {
        VEXO_LOG_W(TAG_CHANNEL, "Ready marker for channel %u dropped", unsigned(meta.channel_ready.channel_id));
        return;
    }
    IntercomChannel* channel = &intercom->channels[meta.channel_ready.channel_id];
    VEXO_LOG_D(TAG_CHANNEL, "OTHER side ready: %s",
               intercom_channel_id_name(IntercomChannelId(meta.channel_ready.channel_id)));
    vexo_event_flag_set(channel->flags, INTERCOM_CHANNEL_FLAG_PEER_READY);
}

IntercomChannelId channel_id_of(const IntercomChannel* channel) {
    return IntercomChannelId(channel - channel->intercom->channels);
}

void intercom_channel_set_callback(IntercomChannel* channel, IntercomRxCallback callback, void* context) {
    channel->rx_callback = callback;
    channel->callback_context = context;
}

void intercom_channel_init(IntercomChannel* channel, Intercom* intercom) {
    channel->intercom = intercom;
    channel->flags = vexo_event_flag_alloc();
    if(channel_id_of(channel) == IntercomChannelIdMeta) intercom_channel_set_callback(channel, meta_handler, intercom);
}

void intercom_init_channels(Intercom* intercom) {
    for(IntercomChannel& channel : intercom->channels) intercom_channel_init(&channel, intercom);
}

void intercom_channel_send_ready(IntercomChannel* channel) {
    IntercomMetaFrame meta{IntercomMetaTypeChannelReady, {uint8_t(channel_id_of(channel))}};
    size_t sent = intercom_tx_internal(channel->intercom, IntercomChannelIdMeta, &meta, sizeof meta, VexoWaitForever);
    vexo_check(sent == sizeof meta);
}

bool intercom_channel_await_peer_ready(IntercomChannel* channel, uint32_t timeout) {
    vexo_check(channel_id_of(channel) != IntercomChannelIdMeta);
    uint32_t flags = vexo_event_flag_wait(channel->flags, INTERCOM_CHANNEL_FLAG_PEER_READY, VexoFlagNoClear, timeout);
    return !is_error(flags) && (flags & INTERCOM_CHANNEL_FLAG_PEER_READY);
}

[[noreturn]] void unrecoverable_error() {
    VEXO_LOG_E(TAG, "Unrecoverable error encountered. Suspending service...");
    for(;;) vexo_thread_suspend(vexo_thread_get_current_id());
}

void handle_status(Intercom* intercom) {
    switch(intercom_get_status(intercom)) {
    case IntercomStatusUnknown:
        if(intercom_sync_serial(intercom->serial)) {
            vexo_check(vexo_semaphore_release(intercom->tx_semaphore) == VexoStatusOk);
            intercom_set_status(intercom, IntercomStatusOk);
        } else {
            intercom_set_status(intercom, IntercomStatusErrorSync);
        }
        break;
    case IntercomStatusOk:
        intercom_start_rx_thread(intercom);
        break;
    case IntercomStatusErrorSync:
        VEXO_LOG_E(TAG, "Failed to sync with the other side");
        unrecoverable_error();
    case IntercomStatusErrorFraming:
        VEXO_LOG_E(TAG, "Corrupt frame received");
        intercom_dump_frame(&intercom->rx_frame);
        unrecoverable_error();
    case IntercomStatusErrorTimeout:
        VEXO_LOG_E(TAG, "Other side is not responding");
        unrecoverable_error();
    default:
        vexo_crash("Invalid IntercomStatus value");
    }
}

void custom_event_callback(uint32_t events, void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    if(events & IntercomEventStatus) handle_status(intercom);
    if(events & IntercomEventSent) {
        vexo_event_loop_timer_stop(intercom->tx_timer);
        vexo_check(vexo_semaphore_release(intercom->tx_semaphore) == VexoStatusOk);
    }
    if(events & IntercomEventData) {
        intercom_tap_frame(IntercomTapDirectionToHost, &intercom->tx_frame, IntercomTapVerdictTaken);
        vexo_event_loop_timer_start(intercom->tx_timer, INTERCOM_TX_TIMEOUT_MS);
        vexo_hal_serial_dma_tx(intercom->serial, reinterpret_cast<const uint8_t*>(&intercom->tx_frame),
                               sizeof(IntercomFrame));
    }
}

} // namespace

bool intercom_channel_is_peer_ready(IntercomChannel* channel) {
    vexo_check(channel);
    return intercom_channel_await_peer_ready(channel, 0);
}

const char* intercom_channel_id_name(IntercomChannelId channel_id) {
    vexo_check(channel_id < IntercomChannelIdMax);
    return intercom_wire_channel_name(channel_id);
}

void intercom_set_status(Intercom* instance, IntercomStatus new_status) {
    auto* status = static_cast<IntercomStatus*>(vexo_state_acquire(instance->state));
    *status = new_status;
    vexo_state_release(instance->state);
}

IntercomStatus intercom_get_status(Intercom* instance) {
    IntercomStatus status;
    vexo_state_get(instance->state, &status);
    return status;
}

VexoState* intercom_get_state(Intercom* instance) {
    vexo_check(instance);
    return instance->state;
}

size_t intercom_tx_internal(Intercom* instance, IntercomChannelId channel_id, const void* data, size_t data_size,
                            uint32_t timeout_ticks) {
    if(vexo_semaphore_acquire(instance->tx_semaphore, timeout_ticks) != VexoStatusOk) return 0;
    // The frame is ours until the service sees it sent and gives the semaphore back.
    size_t size = intercom_build_frame(&instance->tx_frame, channel_id, data, data_size);
    vexo_event_loop_set_custom_event(instance->event_loop, IntercomEventData);
    return size;
}

void intercom_channel_call_callback(IntercomChannel* channel, const IntercomFrame* rx_frame) {
    if(!channel->rx_callback) {
        VEXO_LOG_W(TAG_CHANNEL, "rx_callback==NULL, other side sent data");
        return;
    }
    channel->rx_callback(rx_frame->data, intercom_le16(rx_frame->data_size), channel->callback_context);
}

IntercomChannel* intercom_channel_open(Intercom* instance, IntercomChannelId channel_id, IntercomRxCallback callback,
                                       void* context) {
    vexo_check(instance && channel_id < IntercomChannelIdMeta);
    IntercomChannel* channel = &instance->channels[channel_id];
    intercom_channel_set_callback(channel, callback, context);
    intercom_channel_send_ready(channel);
    VEXO_LOG_D(TAG_CHANNEL, "THIS side ready: %s", intercom_channel_id_name(channel_id));
    return channel;
}

size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout) {
    vexo_check(channel && data && data_size > 0);
    uint32_t start = vexo_get_tick();
    if(!intercom_channel_await_peer_ready(channel, timeout)) return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while(sent < data_size) {
        uint32_t left = VexoWaitForever;
        if(timeout != VexoWaitForever) {
            uint32_t elapsed = vexo_get_tick() - start;
            left = elapsed >= timeout ? 0 : timeout - elapsed;
        }
        size_t n =
            intercom_tx_internal(channel->intercom, channel_id_of(channel), bytes + sent, data_size - sent, left);
        if(n == 0) break;
        sent += n;
    }
    return sent;
}

Intercom* intercom_alloc(void) {
    auto* intercom = static_cast<Intercom*>(malloc(sizeof(Intercom)));
    intercom->event_loop = vexo_event_loop_alloc();
    intercom->tx_semaphore = vexo_semaphore_alloc(1, 0);
    intercom->tx_timer =
        vexo_event_loop_timer_alloc(intercom->event_loop, tx_timer_callback, VexoEventLoopTimerTypeOnce, intercom);
    intercom->serial = vexo_hal_serial_control_acquire(VexoHalSerialIdUsart0);
    vexo_check(intercom->serial);
    intercom->state = vexo_state_alloc(sizeof(IntercomStatus));
    intercom->rx_thread = nullptr;
    intercom->rx_stop = false;
    vexo_event_loop_set_custom_event_callback(intercom->event_loop, custom_event_callback, intercom);
    vexo_hal_serial_init(intercom->serial, INTERCOM_BAUD_RATE);
    vexo_hal_serial_set_hw_flow_control(intercom->serial, VexoHalSerialHwFlowControlRtsCts);
    vexo_hal_serial_set_tx_callback(intercom->serial, tx_complete_callback, intercom);
    intercom_init_channels(intercom);
    intercom_set_status(intercom, IntercomStatusUnknown);
    vexo_state_subscribe(intercom->state, state_callback, intercom);
    vexo_record_create("intercom", intercom);
    return intercom;
}

int32_t intercom_srv(void*) {
    Intercom* intercom = intercom_alloc();
    vexo_event_loop_run(intercom->event_loop);
    return 0;
}
