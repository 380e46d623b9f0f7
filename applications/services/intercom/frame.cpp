// Frames: checksum, building, validation and the post-mortem dump.
#include "intercom/frame.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vexo/core/check.h"
#include "vexo/core/log.h"

namespace {

// Bytes of the frame header covered by the check: channel id and size.
constexpr size_t HEADER_SIZE = 3;
constexpr size_t DUMP_BYTES_PER_ROW = 32;
// Header and trailer lines, every byte as "XX ", a line break every row.
constexpr size_t DUMP_TEXT_SIZE =
    96 + INTERCOM_FRAME_DATA_SIZE * 3 + (INTERCOM_FRAME_DATA_SIZE / DUMP_BYTES_PER_ROW) * 2;

uint16_t checksum_step(uint16_t c, uint8_t b) {
    uint16_t a = uint8_t(b ^ (c >> 8));
    return uint16_t(a ^ (a << 1) ^ (a << 2) ^ (c << 8));
}

} // namespace

uint16_t intercom_frame_get_checksum(const IntercomFrame* frame) {
    vexo_check(frame);
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame);
    size_t used = std::min<size_t>(intercom_le16(frame->data_size), INTERCOM_FRAME_DATA_SIZE);
    uint16_t c = 0;
    for(size_t i = 0; i < HEADER_SIZE + used; i++) c = checksum_step(c, bytes[i]);
    return c;
}

size_t intercom_build_frame(IntercomFrame* frame, uint8_t channel_id, const void* data, size_t data_size) {
    vexo_check(frame && (data || data_size == 0));
    size_t size = std::min(data_size, INTERCOM_FRAME_DATA_SIZE);
    if(size) memcpy(frame->data, data, size);
    frame->data_size = intercom_le16(uint16_t(size));
    frame->channel_id = channel_id;
    frame->check = intercom_le16(intercom_frame_get_checksum(frame));
    return size;
}

bool intercom_frame_is_valid(const IntercomFrame* frame) {
    vexo_check(frame);
    if(intercom_le16(frame->data_size) > INTERCOM_FRAME_DATA_SIZE) return false;
    return intercom_le16(frame->check) == intercom_frame_get_checksum(frame);
}

void intercom_dump_frame(const IntercomFrame* frame) {
    vexo_check(frame);
    static constexpr char HEX[] = "0123456789ABCDEF";
    auto* text = static_cast<char*>(malloc(DUMP_TEXT_SIZE));
    size_t n = size_t(snprintf(text, DUMP_TEXT_SIZE, "chan : %hhu\r\nsize : %hu\r\ndata : \r\n", frame->channel_id,
                               intercom_le16(frame->data_size)));
    for(size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE; i++) {
        if(i > 0 && i % DUMP_BYTES_PER_ROW == 0) {
            text[n++] = '\r';
            text[n++] = '\n';
        }
        text[n++] = HEX[frame->data[i] >> 4];
        text[n++] = HEX[frame->data[i] & 0xF];
        text[n++] = ' ';
    }
    n += size_t(snprintf(text + n, DUMP_TEXT_SIZE - n, "\r\ncheck: 0x%04X\r\n", intercom_le16(frame->check)));
    vexo_log_tx(reinterpret_cast<const uint8_t*>(text), n);
    free(text);
}
