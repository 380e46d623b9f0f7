// The intercom: twelve channels to the host over one framed serial link.
//
// A service opens the record "intercom", opens its channel (which waits until the link is
// synchronised and tells the host the channel is ready) and then sends with intercom_tx
// from any of its threads. Its receive callback runs in the receive thread "IntercomRxSrv"
// with one frame's payload (at most 1019 bytes), valid only during the call: copy, hand the
// work to the service's own thread, return well within 900 ms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "intercom/frame.h"
#include "vexo/core/state.h"

typedef enum : uint8_t {
    IntercomStatusOk = 0,
    IntercomStatusUnknown = 1,
    IntercomStatusErrorSync = 2,
    IntercomStatusErrorFraming = 3,
    IntercomStatusErrorTimeout = 4,
} IntercomStatus;

typedef struct Intercom Intercom;
typedef struct IntercomChannel IntercomChannel;

typedef void (*IntercomRxCallback)(const void* data, size_t data_size, void* context);

// Channels 0 to 10; both callback and context may be null (a send-only channel). Blocks
// until the link is up.
IntercomChannel* intercom_channel_open(Intercom* instance, IntercomChannelId channel_id, IntercomRxCallback callback,
                                       void* context);
// Waits for the host's ready marker and sends the message in frames of up to 1019 bytes;
// `timeout` (ms, VexoWaitForever: no bound) covers the whole call. Returns the bytes handed
// over: 0 when the host never declared the channel ready, short when time ran out.
[[nodiscard]] size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout);
// Whether the host has declared the channel ready (it never takes that back); never waits.
bool intercom_channel_is_peer_ready(IntercomChannel* channel);
// Holds one IntercomStatus. Subscribers run with the state locked: they must not block.
VexoState* intercom_get_state(Intercom* instance);
const char* intercom_channel_id_name(IntercomChannelId channel_id);

// The service body, "IntercomSrv": never returns.
int32_t intercom_srv(void* context);
