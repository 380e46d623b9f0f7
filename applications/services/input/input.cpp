// The input service: debounces the buttons and the switch, reads the encoder, keeps the
// absolute state, publishes every event and forwards it to the host.
#include "input/input_i.h"

#include <cstdlib>

#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo/core/record.h"
#include "vexo_hal/qei.h"
#include "vexo_hal/resources.h"

const InputPin input_pins[INPUT_PINS] = {
    {&gpio_button_ok, "Ok", GpioConditionRiseFall, InputDeviceButton, InputButtonOk},
    {&gpio_button_back, "Back", GpioConditionRiseFall, InputDeviceButton, InputButtonBack},
    {&gpio_button_start, "Start/Pause", GpioConditionRiseFall, InputDeviceButton, InputButtonStart},
    {&gpio_switch_busy, "Switch Busy", GpioConditionFall, InputDeviceSwitch, InputSwitchPositionBusy},
    {&gpio_switch_status, "Switch Status", GpioConditionFall, InputDeviceSwitch, InputSwitchPositionStatus},
    {&gpio_switch_off, "Switch Off", GpioConditionFall, InputDeviceSwitch, InputSwitchPositionOff},
    {&gpio_switch_apps, "Switch Apps", GpioConditionFall, InputDeviceSwitch, InputSwitchPositionApps},
    {&gpio_switch_settings, "Switch Settings", GpioConditionFall, InputDeviceSwitch, InputSwitchPositionSettings},
};

namespace {

constexpr const char* TAG = "Input";

// Any context: never waits. A full queue drops the new event and counts it.
void post(Input* input, const InputCommonEvent& event) {
    if(vexo_message_queue_put(input->input_queue, &event, 0) != VexoStatusOk) input->queue_overflows++;
}

// Active lines are low.
bool pin_active(const InputPin* pin) { return !vexo_hal_gpio_read(pin->gpio); }

void input_send(Input* input, const InputKeyState* key, InputAction action) {
    const InputPin* pin = key->pin;
    InputCommonEvent event{};
    event.device = pin->device;
    if(pin->device == InputDeviceButton) {
        auto* state = static_cast<InputAbsoluteState*>(vexo_state_acquire(input->absolute_state));
        uint8_t mask = uint8_t(1u << pin->value);
        state->buttons = action == InputActionPress ? uint8_t(state->buttons | mask) : uint8_t(state->buttons & ~mask);
        vexo_state_release(input->absolute_state);
        event.button_event = InputButtonEvent{pin->value, action};
    } else {
        if(action != InputActionPress) return;
        auto* state = static_cast<InputAbsoluteState*>(vexo_state_acquire(input->absolute_state));
        state->switch_position = pin->value;
        vexo_state_release(input->absolute_state);
        event.switch_position = pin->value;
    }
    post(input, event);
}

void debounce_step(void* context) {
    auto* input = static_cast<Input*>(context);
    bool changing = false;
    for(InputKeyState& key : input->key_states) {
        bool active = pin_active(key.pin);
        if(active && key.debounce_count < INPUT_DEBOUNCE_COUNT) {
            key.debounce_count++;
            changing = true;
            continue;
        }
        if(!active && key.debounce_count > 0) {
            key.debounce_count--;
            changing = true;
            continue;
        }
        // Settled; reported once no earlier pin is still moving in this step.
        if(changing) continue;
        if(active != key.level) {
            key.level = active;
            input_send(input, &key, active ? InputActionPress : InputActionRelease);
        }
    }
    if(!changing) vexo_event_loop_timer_stop(input->debounce_timer);
}

// Interrupt context.
void on_edge(void* context) {
    vexo_event_loop_set_custom_event(static_cast<Input*>(context)->event_loop, InputEventEdge);
}

// Interrupt context.
void on_encoder(int16_t delta, void* context) {
    InputCommonEvent event{};
    event.device = InputDeviceEncoder;
    event.encoder_delta = delta;
    post(static_cast<Input*>(context), event);
}

// In the thread that changed the intercom's status, with the state locked: no blocking here.
void on_intercom_status(const void* item, void* context) {
    auto* input = static_cast<Input*>(context);
    IntercomStatus status = *static_cast<const IntercomStatus*>(item);
    input->intercom_status = status;
    if(status == IntercomStatusOk) vexo_event_loop_set_custom_event(input->event_loop, InputEventLinkUp);
}

bool link_ok(Input* input) { return input->intercom_status.load() == IntercomStatusOk && input->intercom_ch; }

// Sends the backlog while the host takes it. A host that has not declared the channel ready is
// asked again later, so that the input thread never waits on it.
void flush_backlog(Input* input) {
    while(input->backlog_count > 0) {
        if(!link_ok(input)) {
            input->backlog_count = 0;
            return;
        }
        if(!intercom_channel_is_peer_ready(input->intercom_ch)) {
            if(!vexo_event_loop_timer_is_running(input->retry_timer)) {
                vexo_event_loop_timer_start(input->retry_timer, INPUT_HOST_RETRY_MS);
            }
            return;
        }
        uint8_t bytes[INPUT_EVENT_SIZE];
        input_wire_encode(input->backlog[input->backlog_head], bytes);
        if(intercom_tx(input->intercom_ch, bytes, sizeof(bytes), INPUT_HOST_TX_TIMEOUT_MS) != sizeof(bytes)) continue;
        input->backlog_head = (input->backlog_head + 1) % INPUT_HOST_BACKLOG;
        input->backlog_count--;
    }
}

void to_host(Input* input, const InputCommonEvent& event) {
    if(!link_ok(input)) return;
    if(input->backlog_count == INPUT_HOST_BACKLOG) {
        VEXO_LOG_W(TAG, "Host has not opened the input channel: oldest event dropped");
        input->backlog_head = (input->backlog_head + 1) % INPUT_HOST_BACKLOG;
        input->backlog_count--;
    }
    input->backlog[(input->backlog_head + input->backlog_count) % INPUT_HOST_BACKLOG] = event;
    input->backlog_count++;
    flush_backlog(input);
}

void log_event(const InputCommonEvent& event) {
    switch(event.device) {
    case InputDeviceButton:
        VEXO_LOG_D(TAG, "Button %s %s", input_button_name(event.button_event.button),
                   input_action_name(event.button_event.action));
        break;
    case InputDeviceSwitch:
        VEXO_LOG_D(TAG, "Switch %s", input_switch_position_name(event.switch_position));
        break;
    default:
        VEXO_LOG_D(TAG, "Encoder %d", int(event.encoder_delta));
        break;
    }
}

void on_queue(VexoEventLoopObject*, void* context) {
    auto* input = static_cast<Input*>(context);
    if(uint32_t lost = input->queue_overflows.exchange(0)) {
        VEXO_LOG_W(TAG, "Input queue full: %lu events dropped", static_cast<unsigned long>(lost));
    }
    InputCommonEvent event;
    if(vexo_message_queue_get(input->input_queue, &event, 0) != VexoStatusOk) return;
    log_event(event);
    vexo_pubsub_publish(input->event_pubsub, &event);
    to_host(input, event);
}

void on_retry(void* context) { flush_backlog(static_cast<Input*>(context)); }

void report_held(Input* input) {
    for(const InputKeyState& key : input->key_states) {
        if(key.level) input_send(input, &key, InputActionPress);
    }
}

void on_custom_event(uint32_t events, void* context) {
    auto* input = static_cast<Input*>(context);
    if(events & InputEventEdge) {
        if(!vexo_event_loop_timer_is_running(input->debounce_timer)) {
            vexo_event_loop_timer_start(input->debounce_timer, INPUT_DEBOUNCE_PERIOD_MS);
        }
    }
    if((events & InputEventLinkUp) && !input->intercom_ch) {
        // Synchronised already: this only tells the host the channel is open.
        input->intercom_ch = intercom_channel_open(input->intercom, IntercomChannelIdInput, nullptr, nullptr);
        // The host learns which controls are held as the link comes up.
        report_held(input);
    }
}

Input* input_alloc() {
    auto* input = static_cast<Input*>(calloc(1, sizeof(Input)));
    input->event_pubsub = vexo_pubsub_alloc();
    input->input_queue = vexo_message_queue_alloc(INPUT_QUEUE_SIZE, sizeof(InputCommonEvent));
    input->event_loop = vexo_event_loop_alloc();
    input->debounce_timer =
        vexo_event_loop_timer_alloc(input->event_loop, debounce_step, VexoEventLoopTimerTypePeriodic, input);
    input->retry_timer = vexo_event_loop_timer_alloc(input->event_loop, on_retry, VexoEventLoopTimerTypeOnce, input);
    input->absolute_state = vexo_state_alloc(sizeof(InputAbsoluteState));
    input->intercom_status = IntercomStatusUnknown;
    vexo_record_create(INPUT_RECORD, input);
    vexo_record_create(INPUT_EVENTS_RECORD, input->event_pubsub);
    return input;
}

} // namespace

InputAbsoluteState input_get_absolute_state(Input* input) {
    vexo_check(input);
    InputAbsoluteState state;
    vexo_state_get(input->absolute_state, &state);
    return state;
}

int32_t input_srv(void*) {
    Input* input = input_alloc();
    for(uint32_t i = 0; i < INPUT_PINS; i++) {
        InputKeyState& key = input->key_states[i];
        key.pin = &input_pins[i];
        key.level = pin_active(key.pin);
        key.debounce_count = key.level ? INPUT_DEBOUNCE_COUNT : 0;
        if(key.level) input_send(input, &key, InputActionPress);
        vexo_hal_gpio_add_int_callback(key.pin->gpio, key.pin->cond, on_edge, input);
    }
    // The channel is opened from the loop once the link is up, so that local subscribers get
    // their events whether or not a host is there.
    input->intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
    vexo_state_subscribe(intercom_get_state(input->intercom), on_intercom_status, input);
    vexo_event_loop_set_custom_event_callback(input->event_loop, on_custom_event, input);
    vexo_event_loop_subscribe_message_queue(input->event_loop, input->input_queue, VexoEventLoopEventIn, on_queue,
                                            input);
    vexo_hal_qei_init();
    vexo_hal_qei_set_delta_pos_callback(on_encoder, input);
    vexo_event_loop_run(input->event_loop);
    vexo_crash("InputSrv loop returned");
}
