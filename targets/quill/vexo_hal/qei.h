// The quadrature-encoder block that reads the rotary knob.
//
// The block counts knob steps in a 16-bit counter and interrupts when the knob starts moving,
// periodically while it moves, and when it stops. Each interrupt reports the signed change of
// the counter since the last report; after a stop, counting restarts from 0.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
    HalQeiStateIDLE = 0,
    HalQeiStateStart = 1,
    HalQeiStateRotation = 2,
    HalQeiStateStop = 3,
} VexoHalQeiState;

// Interrupt context.
typedef void (*VexoHalQeiDeltaPosCallback)(int16_t delta, void* context);

typedef struct {
    VexoHalQeiState state;
    int pos; // the counter at the last report
    VexoHalQeiDeltaPosCallback delta_pos_callback;
    void* context;
} VexoHalQei;

// Configures the two encoder inputs (pull-up), the block and its interrupt.
void vexo_hal_qei_init(void);
// `callback` must not be null.
void vexo_hal_qei_set_delta_pos_callback(VexoHalQeiDeltaPosCallback callback, void* context);
