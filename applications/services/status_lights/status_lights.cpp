// The status-lights service: a queue of commands from the host and other services, a
// periodic timer that steps the running preset, and the PWM outputs.
#include "status_lights/status_lights_i.h"

#include <cmath>
#include <cstdlib>

#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo/core/record.h"
#include "vexo_hal/pwm.h"

namespace {

constexpr const char* TAG = "StatusLights";

// Brightness is applied only here, at output. active_color stays unscaled, so a brightness change
// rescales the current step instead of compounding.
void write_outputs(StatusLights* lights) {
    StatusLightsColor c = lights->active_color;
    vexo_hal_pwm_set_rgb(status_lights_scale(c.r, lights->brightness), status_lights_scale(c.g, lights->brightness),
                         status_lights_scale(c.b, lights->brightness));
}

// Used both as the timer callback and for a preset's first step. The previous colour goes in, so
// any byte a preset leaves unwritten keeps its old value.
void step(void* context) {
    auto* lights = static_cast<StatusLights*>(context);
    vexo_check(lights->preset_instance);
    StatusLightsColor color = lights->active_color;
    lights->preset_api->run(lights->preset_instance, &color);
    lights->active_color = color;
    write_outputs(lights);
}

// Runs on the service thread. It first frees the running preset and stops its timer. Off, whose
// table entry is null, then stops the PWM and returns. Any other preset starts the PWM, allocates
// its state and starts the periodic timer, then shows its first step at once rather than one
// period later.
void run_preset(StatusLights* lights, StatusLightsPreset preset, StatusLightsColor color) {
    vexo_check(preset < StatusLightsPresetsCount);
    if(lights->preset_instance) {
        lights->preset_api->free(lights->preset_instance);
        lights->preset_instance = nullptr;
        vexo_event_loop_timer_stop(lights->timer);
    }
    lights->preset_api = status_lights_preset_list[preset];
    // Off leaves preset_api null, and set_brightness uses that to skip writing the outputs.
    if(!lights->preset_api) {
        vexo_hal_pwm_stop();
        return;
    }
    // A period of 0 fails vexo_check here, before the timer could be started with it.
    vexo_check(lights->preset_api->period_ms >= 1);
    vexo_hal_pwm_start();
    lights->preset_instance = lights->preset_api->alloc(color);
    vexo_event_loop_timer_start(lights->timer, uint32_t(lights->preset_api->period_ms));
    step(lights);
}

void set_brightness(StatusLights* lights, float brightness) {
    // Values outside 0 to 1 fail vexo_check, even though status_lights_scale would clamp them.
    vexo_check(brightness >= 0.0f && brightness <= 1.0f);
    lights->brightness = brightness;
    if(lights->preset_api) write_outputs(lights);
}

// Event-loop callback for the command queue. It takes one command without waiting and returns if
// the queue is empty.
void on_command(VexoEventLoopObject*, void* context) {
    auto* lights = static_cast<StatusLights*>(context);
    StatusLightsCommand command;
    if(vexo_message_queue_get(lights->command_queue, &command, 0) != VexoStatusOk) return;
    switch(command.id) {
    case StatusLightsCommandIdRunPreset:
        run_preset(lights, StatusLightsPreset(command.as_run_preset.preset), command.as_run_preset.color);
        break;
    case StatusLightsCommandIdSetBrightness:
        set_brightness(lights, command.as_set_brightness.brightness);
        break;
    default:
        vexo_crash("Invalid StatusLightsCommandId value");
    }
}

// Intercom receive thread: only well-formed commands reach the queue.
void on_host_command(const void* data, size_t data_size, void* context) {
    // Runs on the intercom receive thread. A frame that fails to decode is logged with its size
    // and dropped; a valid command waits for room in the queue.
    auto* lights = static_cast<StatusLights*>(context);
    StatusLightsCommand command;
    StatusLightsWireError error = status_lights_wire_decode(static_cast<const uint8_t*>(data), data_size, &command);
    if(error != StatusLightsWireOk) {
        VEXO_LOG_W(TAG, "Dropped host command: %s (%zu bytes)", status_lights_wire_error_text(error), data_size);
        return;
    }
    vexo_check(vexo_message_queue_put(lights->command_queue, &command, VexoWaitForever) == VexoStatusOk);
}

// In the thread that changed the intercom's status, with the state locked: no blocking here.
void on_intercom_status(const void* item, void* context) {
    auto* lights = static_cast<StatusLights*>(context);
    if(*static_cast<const IntercomStatus*>(item) == IntercomStatusOk) {
        vexo_event_loop_set_custom_event(lights->event_loop, StatusLightsEventLinkUp);
    }
}

// Runs on the service loop's thread. The channel opens on the first link-up only; later link-ups
// find channel already set and do nothing.
void on_custom_event(uint32_t events, void* context) {
    auto* lights = static_cast<StatusLights*>(context);
    if((events & StatusLightsEventLinkUp) && !lights->channel) {
        lights->channel =
            intercom_channel_open(lights->intercom, IntercomChannelIdStatusLights, on_host_command, lights);
    }
}

StatusLights* status_lights_alloc() {
    // The loop, its custom callback, the queue subscription and the timer are all in place before
    // the intercom subscription can post a link-up. The record is created last, so other services
    // only ever open a finished instance.
    auto* lights = static_cast<StatusLights*>(calloc(1, sizeof(StatusLights)));
    // Full brightness until a command sets another value.
    lights->brightness = 1.0f;
    lights->event_loop = vexo_event_loop_alloc();
    vexo_event_loop_set_custom_event_callback(lights->event_loop, on_custom_event, lights);
    lights->command_queue = vexo_message_queue_alloc(STATUS_LIGHTS_QUEUE_SIZE, sizeof(StatusLightsCommand));
    vexo_event_loop_subscribe_message_queue(lights->event_loop, lights->command_queue, VexoEventLoopEventIn, on_command,
                                            lights);
    lights->timer = vexo_event_loop_timer_alloc(lights->event_loop, step, VexoEventLoopTimerTypePeriodic, lights);
    lights->intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
    lights->intercom_subscription =
        vexo_state_subscribe(intercom_get_state(lights->intercom), on_intercom_status, lights);
    vexo_record_create(STATUS_LIGHTS_RECORD, lights);
    return lights;
}

} // namespace

// Worked example: 255 at 0.5 gives 255 × 0.5^2.08 ≈ 60.3, plus 0.5 is 60.8, truncated to 60. 128
// at 0.5 gives about 30.3 plus 0.5, which is 30.
uint8_t status_lights_scale(uint8_t component, float brightness) {
    if(component == 0) return 0;
    // The negated test also catches NaN, so NaN is treated as brightness 0.
    if(!(brightness > 0.0f)) brightness = 0.0f;
    if(brightness > 1.0f) brightness = 1.0f;
    float value = float(component) * powf(brightness, 2.08f) + 0.5f;
    if(value < 0.0f) value = 0.0f;
    if(value > 255.0f) value = 255.0f;
    return uint8_t(value);
}

// Safe to call from other services' threads because it only queues. The preset changes later, when
// on_command runs on the service thread.
void status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, StatusLightsColor color) {
    vexo_check(instance);
    vexo_check(preset < StatusLightsPresetsCount);
    StatusLightsCommand command = status_lights_command_run_preset(preset, color);
    vexo_check(vexo_message_queue_put(instance->command_queue, &command, VexoWaitForever) == VexoStatusOk);
}

// Allocates the instance and runs its loop. A return from the loop is treated as fatal.
int32_t status_lights_srv(void*) {
    StatusLights* lights = status_lights_alloc();
    vexo_event_loop_run(lights->event_loop);
    vexo_crash("StatusLightsSrv loop returned");
}
