// The input service: the device's buttons, mode switch and rotary encoder, debounced, kept as
// an absolute state, published on the record "input_events" (a hub of InputCommonEvent, in the
// input thread) and sent to the host on the input channel.
#pragma once

#include <cstdint>

#include "input/wire.h"

constexpr const char* INPUT_RECORD = "input";
constexpr const char* INPUT_EVENTS_RECORD = "input_events";

typedef struct Input Input;

typedef struct {
    uint8_t buttons;         // InputButtonMask bits of the buttons that are down
    uint8_t switch_position; // the last position entered (InputSwitchPosition)
} InputAbsoluteState;

InputAbsoluteState input_get_absolute_state(Input* input);

// The service body, "InputSrv": never returns.
int32_t input_srv(void* context);
