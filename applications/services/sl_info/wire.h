// The NWP information channel's message (intercom channel 9, firmware to host only): one
// property per 259-byte frame, the last one flagged. Header-only, shared with the host tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr size_t SL_INFO_TEXT_MAX = 128; // characters of a key or value; longer ones are cut

struct __attribute__((packed)) SlInfoIntercomFrame {
    char key[SL_INFO_TEXT_MAX + 1];   // NUL-terminated
    char value[SL_INFO_TEXT_MAX + 1]; // NUL-terminated
    uint8_t is_last;                  // bool: the last property of this boot
};
static_assert(sizeof(SlInfoIntercomFrame) == 259);
static_assert(offsetof(SlInfoIntercomFrame, key) == 0);
static_assert(offsetof(SlInfoIntercomFrame, value) == 129);
static_assert(offsetof(SlInfoIntercomFrame, is_last) == 258);

// Fills the whole frame: texts cut to 128 characters, the rest zero.
inline void sl_info_wire_build(SlInfoIntercomFrame* frame, const char* key, const char* value, bool last) {
    memset(frame, 0, sizeof *frame);
    memcpy(frame->key, key, strnlen(key, SL_INFO_TEXT_MAX));
    memcpy(frame->value, value, strnlen(value, SL_INFO_TEXT_MAX));
    frame->is_last = last ? 1 : 0;
}
