// RainbowGradient: the hue goes round in 256 steps of 16 ms at a low value; the command's
// colour is ignored.
//
// The conversion's red, green and blue land in the colour's first three bytes, whose order is
// blue, green, red: the light shows the conversion's red on its blue channel and its blue on
// its red channel (hue 1 blue, 85 green, 170 red).
#include <cstdlib>

#include "status_lights/presets/presets.h"
#include "toolbox_quill/color.h"

namespace {

struct Rainbow {
    ColorHsv hsv;
};

StatusLightsGenericPreset* alloc(StatusLightsColor) {
    auto* preset = static_cast<Rainbow*>(calloc(1, sizeof(Rainbow)));
    preset->hsv = ColorHsv{0, 255, 16};
    return reinterpret_cast<StatusLightsGenericPreset*>(preset);
}

void release(StatusLightsGenericPreset* preset) { free(preset); }

void run(StatusLightsGenericPreset* generic, StatusLightsColor* out) {
    auto* rainbow = reinterpret_cast<Rainbow*>(generic);
    rainbow->hsv.h = uint8_t(rainbow->hsv.h + 1);
    Color rgb = color_hsv_to_rgb(rainbow->hsv);
    out->b = rgb.r;
    out->g = rgb.g;
    out->r = rgb.b;
}

} // namespace

const StatusLightsPresetBase status_lights_preset_rainbow_gradient = {16, alloc, release, run};
