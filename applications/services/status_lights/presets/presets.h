// The status lights' presets: each steps an animation one colour at a time.
#pragma once

#include <cstdint>

#include "status_lights/wire.h"

// A running preset's own data; opaque to the service.
typedef struct StatusLightsGenericPreset StatusLightsGenericPreset;

typedef struct {
    int period_ms; // the step period
    StatusLightsGenericPreset* (*alloc)(StatusLightsColor color);
    void (*free)(StatusLightsGenericPreset* preset);
    // Computes the next step's colour; every preset sets b, g and r.
    void (*run)(StatusLightsGenericPreset* preset, StatusLightsColor* out);
} StatusLightsPresetBase;

extern const StatusLightsPresetBase status_lights_preset_static_color;
extern const StatusLightsPresetBase status_lights_preset_fade;
extern const StatusLightsPresetBase status_lights_preset_rainbow_gradient;
extern const StatusLightsPresetBase status_lights_preset_blink;

// In preset order; Off has none.
extern const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetsCount];
