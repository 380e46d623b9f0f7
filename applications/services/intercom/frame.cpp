// Frames: the shared wire code behind the firmware's contract checks, and the post-mortem dump.
#include "intercom/frame.h"

#include <cstdlib>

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

void intercom_dump_frame(const IntercomFrame* frame) {
    vexo_check(frame);
    // About 3 KB: on the heap rather than the calling thread's stack.
    auto* text = static_cast<char*>(malloc(INTERCOM_FRAME_DUMP_TEXT_SIZE));
    size_t n = intercom_wire_dump(*frame, text, INTERCOM_FRAME_DUMP_TEXT_SIZE);
    vexo_log_tx(reinterpret_cast<const uint8_t*>(text), n);
    free(text);
}
