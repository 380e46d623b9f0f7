// The intercom's wire unit: a 1024-byte frame in both directions, whatever its payload.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
    IntercomChannelIdInput = 0,
    IntercomChannelIdWifiControl = 1,
    IntercomChannelIdWifiData = 2,
    IntercomChannelIdStatusLights = 3,
    IntercomChannelIdCli = 4,
    IntercomChannelIdBle = 5,
    IntercomChannelIdCryptoBackup = 6,
    IntercomChannelIdTlsCrypto = 7,
    IntercomChannelIdMatter = 8,
    IntercomChannelIdSlInfo = 9,
    IntercomChannelIdDebug = 10,
    IntercomChannelIdMeta = 11,
    IntercomChannelIdMax = 12,
} IntercomChannelId;

constexpr size_t INTERCOM_FRAME_SIZE = 1024;
constexpr size_t INTERCOM_FRAME_DATA_SIZE = 1019;

// Multi-byte fields are little-endian on the wire; read and write them through intercom_le16.
struct __attribute__((packed)) IntercomFrame {
    uint8_t channel_id; // as sent: the receiver checks it against the channel table
    uint16_t data_size;
    uint8_t data[INTERCOM_FRAME_DATA_SIZE];
    uint16_t check;
};
static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE);
static_assert(offsetof(IntercomFrame, channel_id) == 0);
static_assert(offsetof(IntercomFrame, data_size) == 1);
static_assert(offsetof(IntercomFrame, data) == 3);
static_assert(offsetof(IntercomFrame, check) == 1022);

// Between the wire's little-endian and the processor's order (both ways).
constexpr uint16_t intercom_le16(uint16_t value) {
    if constexpr(std::endian::native == std::endian::little) {
        return value;
    } else {
        return uint16_t((value >> 8) | (value << 8));
    }
}

// Over channel id, size and the used payload. A size beyond the payload is clamped, so a
// damaged frame is never summed past its end (it is invalid anyway).
uint16_t intercom_frame_get_checksum(const IntercomFrame* frame);
// Copies min(data_size, 1019) bytes, sets size, channel and check; returns the bytes taken.
// The payload behind them is left as it was.
size_t intercom_build_frame(IntercomFrame* frame, uint8_t channel_id, const void* data, size_t data_size);
bool intercom_frame_is_valid(const IntercomFrame* frame);
// The whole frame on the raw log output, for post-mortem analysis.
void intercom_dump_frame(const IntercomFrame* frame);
