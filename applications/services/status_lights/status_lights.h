// The status lights: animations (presets) on the device's RGB light at a global brightness.
// The host selects them on its channel; other services call status_lights_run_preset on the
// instance from the record "status_lights".
#pragma once

#include <cstdint>

#include "status_lights/wire.h"

constexpr const char* STATUS_LIGHTS_RECORD = "status_lights";

typedef struct StatusLights StatusLights;

// Queues the preset (0 to 4; anything else stops the system), waiting for room; it takes effect
// in the service's thread.
void status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, StatusLightsColor color);

// The service body, "StatusLightsSrv": never returns.
int32_t status_lights_srv(void* context);
