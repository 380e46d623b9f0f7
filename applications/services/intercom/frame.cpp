// Frames: the shared wire code behind the firmware's contract checks, and the post-mortem dump.
#include "intercom/frame.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "vexo/core/check.h"
#include "vexo/core/log.h"

uint16_t intercom_frame_get_checksum(const IntercomFrame* frame) {
    vexo_check(frame);
    return intercom_wire_checksum(*frame);
}

size_t intercom_build_frame(IntercomFrame* frame, uint8_t channel_id, const void* data, size_t data_size) {
    vexo_check(frame && (data || data_size == 0));
    return intercom_wire_build(*frame, channel_id, static_cast<const uint8_t*>(data), data_size);
}

bool intercom_frame_is_valid(const IntercomFrame* frame) {
    vexo_check(frame);
    return intercom_wire_is_valid(*frame);
}

namespace {

struct HiddenRange {
    uint16_t offset;
    uint16_t length;
};
HiddenRange hidden[IntercomChannelIdMax];

} // namespace

void intercom_dump_hide(IntercomChannelId channel_id, size_t offset, size_t length) {
    vexo_check(channel_id < IntercomChannelIdMax && offset + length <= INTERCOM_FRAME_DATA_SIZE);
    hidden[channel_id] = HiddenRange{uint16_t(offset), uint16_t(length)};
}

void intercom_dump_frame(const IntercomFrame* frame) {
    vexo_check(frame);
    // About 3 KB each: on the heap rather than the calling thread's stack.
    auto* copy = static_cast<IntercomFrame*>(malloc(sizeof(IntercomFrame)));
    memcpy(copy, frame, sizeof *copy);
    HiddenRange range = frame->channel_id < IntercomChannelIdMax ? hidden[frame->channel_id] : HiddenRange{};
    // A frame that fails its check (or was cut short and mixed with the one before) may be
    // any channel's, its bytes anywhere: once some channel hides a secret, none are shown.
    const bool trusted = intercom_wire_is_valid(*frame) ||
                         std::none_of(std::begin(hidden), std::end(hidden), [](HiddenRange r) { return r.length; });
    if(!trusted) range = HiddenRange{0, uint16_t(INTERCOM_FRAME_DATA_SIZE)};
    memset(copy->data + range.offset, 0, range.length);
    auto* text = static_cast<char*>(malloc(INTERCOM_FRAME_DUMP_TEXT_SIZE));
    size_t n = intercom_wire_dump(*copy, text, INTERCOM_FRAME_DUMP_TEXT_SIZE);
    vexo_log_tx(reinterpret_cast<const uint8_t*>(text), n);
    if(!trusted) {
        n = size_t(snprintf(text, INTERCOM_FRAME_DUMP_TEXT_SIZE, "(the payload of an invalid frame is not shown)\r\n"));
        vexo_log_tx(reinterpret_cast<const uint8_t*>(text), n);
    } else if(range.length) {
        n = size_t(snprintf(text, INTERCOM_FRAME_DUMP_TEXT_SIZE, "(bytes %u to %u of this channel are not shown)\r\n",
                            unsigned(range.offset), unsigned(range.offset + range.length - 1)));
        vexo_log_tx(reinterpret_cast<const uint8_t*>(text), n);
    }
    free(text);
    free(copy);
}
