// The intercom's wire unit: a 1024-byte frame in both directions, whatever its payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "intercom/wire.h"

// Over channel id, size and the used payload. A size beyond the payload is clamped, so a
// damaged frame is never summed past its end (it is invalid anyway).
uint16_t intercom_frame_get_checksum(const IntercomFrame* frame);
// Copies min(data_size, 1019) bytes, sets size, channel and check; returns the bytes taken.
// The payload behind them is left as it was.
size_t intercom_build_frame(IntercomFrame* frame, uint8_t channel_id, const void* data, size_t data_size);
bool intercom_frame_is_valid(const IntercomFrame* frame);
// The whole frame on the raw log output, for post-mortem analysis, less the bytes hidden below.
void intercom_dump_frame(const IntercomFrame* frame);
// Payload bytes of a channel that dumps never show, because a service carries a secret there
// (the Wi-Fi passphrase). They read as zero, and the dump says so. One range per channel.
void intercom_dump_hide(IntercomChannelId channel_id, size_t offset, size_t length);
