// Blink: the colour, then black, every 500 ms; the first step shows the colour.
#include <cstdlib>

#include "status_lights/presets/presets.h"

namespace {

// on records whether the last step showed the colour. calloc starts it false, so the first step
// shows the colour.
struct Blink {
    StatusLightsColor color;
    bool on;
};

StatusLightsGenericPreset* alloc(StatusLightsColor color) {
    // The instance owns a copy of the colour; release frees it through the table's free.
    auto* preset = static_cast<Blink*>(calloc(1, sizeof(Blink)));
    preset->color = color;
    return reinterpret_cast<StatusLightsGenericPreset*>(preset);
}

void release(StatusLightsGenericPreset* preset) { free(preset); }

void run(StatusLightsGenericPreset* generic, StatusLightsColor* out) {
    auto* blink = reinterpret_cast<Blink*>(generic);
    if(blink->on) {
        // Steps alternate colour, black, colour and so on. At a 500 ms period, one on-off cycle
        // takes a second.
        out->b = out->g = out->r = 0;
    } else {
        out->b = blink->color.b;
        out->g = blink->color.g;
        out->r = blink->color.r;
    }
    blink->on = !blink->on;
}

} // namespace

const StatusLightsPresetBase status_lights_preset_blink = {500, alloc, release, run};
