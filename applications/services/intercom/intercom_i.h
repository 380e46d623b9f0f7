// Inside the intercom: the service object, the receive thread, synchronisation and the
// watchdog's service object. For this library and its tests.
#pragma once

#include "intercom/intercom.h"
#include "intercom/intercom_tap.h"
#include "intercom/intercom_watchdog.h"
#include "vexo/core/event_loop.h"
#include "vexo/core/primitives.h"
#include "vexo/core/thread.h"
#include "vexo_hal/serial.h"

constexpr uint32_t INTERCOM_BAUD_RATE = 11250000;
// A started frame must be out within this, or the host is not there any more.
constexpr uint32_t INTERCOM_TX_TIMEOUT_MS = 1000;
constexpr uint32_t INTERCOM_SYNC_TIMEOUT_MS = 1000;
constexpr uint32_t INTERCOM_SYNC_BYTE_TIMEOUT_MS = 50;
constexpr uint32_t INTERCOM_WATCHDOG_TIMEOUT_MS = 900;
constexpr uint32_t INTERCOM_WATCHDOG_DRAIN_MS = 100;

// Custom events of the service's loop.
enum : uint32_t {
    IntercomEventStatus = 0x1,
    IntercomEventSent = 0x2,
    IntercomEventData = 0x4,
};

// Event flag of a channel: the host has declared it ready (never cleared).
constexpr uint32_t INTERCOM_CHANNEL_FLAG_PEER_READY = 0x1;

struct IntercomChannel {
    Intercom* intercom;
    VexoEventFlag* flags;
    IntercomRxCallback rx_callback;
    void* callback_context;
};

struct Intercom {
    VexoEventLoop* event_loop;
    VexoSemaphore* tx_semaphore;
    VexoEventLoopTimer* tx_timer;
    VexoHalSerialHandle* serial;
    VexoState* state;
    IntercomChannel channels[IntercomChannelIdMax];
    IntercomFrame tx_frame;
    IntercomFrame rx_frame;
    // The receive thread, once the link is up.
    VexoThread* rx_thread;
    // Set by the receive thread's state subscription when the link fails.
    volatile bool rx_stop;
};

struct IntercomWatchdog {
    VexoEventLoop* event_loop;
    VexoMessageQueue* queue;
    VexoEventLoopTimer* timer;
};

typedef struct {
    IntercomWatchdog* watchdog;
    VexoHalSerialHandle* serial;
} IntercomRxWatchdogCtx;

typedef struct {
    uint8_t leader;
    bool repeat_leader;
} IntercomSyncSequence;

extern const IntercomSyncSequence intercom_sync_sequences[2];

bool intercom_sync_sequence(VexoHalSerialHandle* serial, const IntercomSyncSequence* sequence);
bool intercom_sync_serial(VexoHalSerialHandle* serial);

Intercom* intercom_alloc(void);
void intercom_start_rx_thread(Intercom* intercom);
void intercom_set_status(Intercom* instance, IntercomStatus new_status);
IntercomStatus intercom_get_status(Intercom* instance);
size_t intercom_tx_internal(Intercom* instance, IntercomChannelId channel_id, const void* data, size_t data_size,
                            uint32_t timeout_ticks);
// Hands a valid received frame to the channel it names.
void intercom_channel_call_callback(IntercomChannel* channel, const IntercomFrame* rx_frame);

IntercomWatchdog* intercom_watchdog_alloc(void);

// The installed tap's calls; nothing without a tap.
void intercom_tap_sync_byte(IntercomTapDirection direction, uint8_t byte);
void intercom_tap_frame(IntercomTapDirection direction, const IntercomFrame* frame, IntercomTapVerdict verdict);
