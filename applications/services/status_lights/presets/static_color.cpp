// StaticColor: the colour, restated every second.
#include <cstdlib>

#include "status_lights/presets/presets.h"

namespace {

struct StaticColor {
    StatusLightsColor color;
};

// The instance keeps its own copy of the command's colour until release frees it.
StatusLightsGenericPreset* alloc(StatusLightsColor color) {
    auto* preset = static_cast<StaticColor*>(calloc(1, sizeof(StaticColor)));
    preset->color = color;
    return reinterpret_cast<StatusLightsGenericPreset*>(preset);
}

void release(StatusLightsGenericPreset* preset) { free(preset); }

// Each step writes the stored colour again, once a second with the 1000 ms period below. Only b, g
// and r are written.
void run(StatusLightsGenericPreset* generic, StatusLightsColor* out) {
    const StatusLightsColor& color = reinterpret_cast<StaticColor*>(generic)->color;
    out->b = color.b;
    out->g = color.g;
    out->r = color.r;
}

} // namespace

const StatusLightsPresetBase status_lights_preset_static_color = {1000, alloc, release, run};
