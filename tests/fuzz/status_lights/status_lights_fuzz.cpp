// The status lights' channel decoder against any payload a host may send: it never reads past
// the payload, and whatever it accepts is a command the service can carry out as it stands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "status_lights/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that a read past the payload is caught.
    uint8_t* payload = static_cast<uint8_t*>(malloc(size ? size : 1));
    if(size) memcpy(payload, data, size);
    StatusLightsCommand command{};
    StatusLightsWireError error = status_lights_wire_decode(payload, size, &command);
    if(error == StatusLightsWireOk) {
        if(size != STATUS_LIGHTS_COMMAND_SIZE) abort();
        if(command.id == StatusLightsCommandIdRunPreset) {
            if(command.as_run_preset.preset >= StatusLightsPresetsCount) abort();
        } else if(command.id == StatusLightsCommandIdSetBrightness) {
            float b = command.as_set_brightness.brightness;
            if(!(b >= 0.0f && b <= 1.0f)) abort();
        } else {
            abort();
        }
        // What the host tools send of it comes back the same.
        uint8_t bytes[STATUS_LIGHTS_COMMAND_SIZE];
        status_lights_wire_encode(command, bytes);
        StatusLightsCommand again{};
        if(status_lights_wire_decode(bytes, sizeof bytes, &again) != StatusLightsWireOk) abort();
        if(memcmp(&again, &command, sizeof command) != 0) abort();
    } else if(status_lights_wire_error_text(error)[0] == '?') {
        abort();
    }
    free(payload);
    return 0;
}
