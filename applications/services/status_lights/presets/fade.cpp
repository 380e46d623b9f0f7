// Fade: the channels at 128 or more of the colour follow a triangle 1 ... 128 ... 0 over 256
// steps of 10 ms; the others stay dark.
#include <cstdlib>

#include "status_lights/presets/presets.h"

namespace {

struct Fade {
    uint8_t tick;
    StatusLightsColor color;
};

StatusLightsGenericPreset* alloc(StatusLightsColor color) {
    auto* preset = static_cast<Fade*>(calloc(1, sizeof(Fade)));
    preset->color = color;
    return reinterpret_cast<StatusLightsGenericPreset*>(preset);
}

void release(StatusLightsGenericPreset* preset) { free(preset); }

void run(StatusLightsGenericPreset* generic, StatusLightsColor* out) {
    auto* fade = reinterpret_cast<Fade*>(generic);
    uint8_t t = fade->tick;
    fade->tick = uint8_t(t + 1);
    uint8_t level = t < 128 ? uint8_t(t + 1) : uint8_t(255 - t);
    out->b = uint8_t(fade->color.b / 128 * level);
    out->g = uint8_t(fade->color.g / 128 * level);
    out->r = uint8_t(fade->color.r / 128 * level);
}

} // namespace

const StatusLightsPresetBase status_lights_preset_fade = {10, alloc, release, run};
