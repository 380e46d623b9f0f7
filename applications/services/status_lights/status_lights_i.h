// Inside the status lights: for the service and its tests.
#pragma once

#include "intercom/intercom.h"
#include "status_lights/presets/presets.h"
#include "status_lights/status_lights.h"
#include "vexo/core/event_loop.h"
#include "vexo/core/primitives.h"
#include "vexo/core/state.h"

constexpr uint32_t STATUS_LIGHTS_QUEUE_SIZE = 8;

// Custom events of the service's loop.
enum : uint32_t {
    StatusLightsEventLinkUp = 0x1,
};

struct StatusLights {
    VexoEventLoop* event_loop;
    VexoMessageQueue* command_queue;
    VexoEventLoopTimer* timer;
    Intercom* intercom;
    VexoStateSub* intercom_subscription;
    IntercomChannel* channel; // once the link is up
    StatusLightsGenericPreset* preset_instance;
    const StatusLightsPresetBase* preset_api;
    StatusLightsColor active_color; // the last step's colour, before brightness
    float brightness;
};

// One 8-bit component at a brightness: c x b^2.08 + 0.5, clamped and truncated; 0 stays 0.
uint8_t status_lights_scale(uint8_t component, float brightness);
