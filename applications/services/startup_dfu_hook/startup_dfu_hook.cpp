// The start-up firmware-update hook.
#include "startup_dfu_hook/startup_dfu_hook.h"

#include "input/input.h"
#include "intercom/intercom.h"
#include "status_lights/status_lights.h"
#include "vexo/core/check.h"
#include "vexo/core/pubsub.h"
#include "vexo/core/record.h"
#include "vexo/core/state.h"
#include "vexo/core/thread.h"

namespace {

// Thread flags of the hook's thread.
enum : uint32_t {
    // Set by on_input_event when Start is released. It ends only the orange warning early.
    StartupDfuHookFlagStartReleased = 0x1,
    // Set by on_intercom_status each time the status becomes Ok. It ends either waiting state.
    StartupDfuHookFlagLinkUp = 0x2,
};

// This struct lives on the start-up thread's stack and the callbacks receive its address as
// context. Both subscriptions must therefore be dropped before startup_dfu_hook_on_system_start
// returns.
typedef struct {
    Input* input;
    Intercom* intercom;
    StatusLights* status_lights;
    VexoPubSub* input_events;
    VexoPubSubSubscription* input_events_subscription;
    VexoStateSub* intercom_state_subscription;
    VexoThreadId thread;
} StartupDfuHook;

// Input thread.
void on_input_event(const void* message, void* context) {
    auto* hook = static_cast<StartupDfuHook*>(context);
    const auto* event = static_cast<const InputCommonEvent*>(message);
    if(event->device == InputDeviceButton && event->button_event.button == InputButtonStart &&
       event->button_event.action == InputActionRelease) {
        // The callbacks only set flags on the hook's thread; run makes every decision.
        vexo_thread_flags_set(hook->thread, StartupDfuHookFlagStartReleased);
    }
}

// The thread that changed the intercom's status, with the state locked.
void on_intercom_status(const void* item, void* context) {
    auto* hook = static_cast<StartupDfuHook*>(context);
    if(*static_cast<const IntercomStatus*>(item) == IntercomStatusOk) {
        vexo_thread_flags_set(hook->thread, StartupDfuHookFlagLinkUp);
    }
}

// True when one of `flags` came within the time-out.
bool wait_flags(uint32_t flags, uint32_t timeout) {
    uint32_t result = vexo_thread_flags_wait(flags, VexoFlagWaitAny, timeout);
    // A result that is negative as int32_t counts as no flag, whether it comes from the time-out
    // or another failure. Otherwise at least one of the requested bits must be set.
    return int32_t(result) >= 0 && (result & flags);
}

// DfuWarn blinks orange for up to STARTUP_DFU_HOOK_WARN_MS. A release or a link-up inside that
// time goes straight to Abort, and silence goes to DfuEnter. DfuEnter shows steady red and waits
// with no time-out for the link flag only. Abort turns the light off, and Exit returns.
void run(StartupDfuHook* hook) {
    StartupDfuHookState state = StartupDfuHookStateDfuWarn;
    for(;;) {
        switch(state) {
        case StartupDfuHookStateDfuWarn:
            status_lights_run_preset(hook->status_lights, StatusLightsPresetBlink, status_lights_rgb(255, 165, 0));
            state = wait_flags(StartupDfuHookFlagStartReleased | StartupDfuHookFlagLinkUp, STARTUP_DFU_HOOK_WARN_MS)
                        ? StartupDfuHookStateAbort
                        : StartupDfuHookStateDfuEnter;
            break;
        case StartupDfuHookStateDfuEnter:
            status_lights_run_preset(hook->status_lights, StatusLightsPresetStaticColor, status_lights_rgb(255, 0, 0));
            // The result is ignored: with no time-out, only the link flag lets this wait end. A
            // Start release at this point no longer counts.
            wait_flags(StartupDfuHookFlagLinkUp, VexoWaitForever);
            state = StartupDfuHookStateAbort;
            break;
        case StartupDfuHookStateAbort:
            status_lights_run_preset(hook->status_lights, StatusLightsPresetOff, status_lights_rgb(0, 0, 0));
            state = StartupDfuHookStateExit;
            break;
        case StartupDfuHookStateExit:
            return;
        default:
            vexo_crash("Invalid StartupDfuHookState value");
        }
    }
}

} // namespace

void startup_dfu_hook_on_system_start(void) {
    // Zero-initialised so that unset fields are null. The thread id is taken before subscribing
    // because the callbacks signal this thread.
    StartupDfuHook hook{};
    hook.thread = vexo_thread_get_current_id();
    hook.input = static_cast<Input*>(vexo_record_open(INPUT_RECORD));
    hook.intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
    hook.status_lights = static_cast<StatusLights*>(vexo_record_open(STATUS_LIGHTS_RECORD));
    hook.input_events = static_cast<VexoPubSub*>(vexo_record_open(INPUT_EVENTS_RECORD));
    // Both subscriptions are made before the button is read, so a release or link-up just after
    // the check still sets its flag.
    hook.input_events_subscription = vexo_pubsub_subscribe(hook.input_events, on_input_event, &hook);
    hook.intercom_state_subscription =
        vexo_state_subscribe(intercom_get_state(hook.intercom), on_intercom_status, &hook);

    // The state machine runs only if Start is held at this moment; otherwise the hook never
    // touches the light.
    if(input_get_absolute_state(hook.input).buttons & InputButtonMaskStart) run(&hook);

    // Unsubscribing before the records close and the function returns keeps the callbacks from
    // using the stack-local hook afterwards.
    vexo_state_unsubscribe(hook.intercom_state_subscription);
    vexo_pubsub_unsubscribe(hook.input_events, hook.input_events_subscription);
    vexo_record_close(INPUT_EVENTS_RECORD);
    vexo_record_close(STATUS_LIGHTS_RECORD);
    vexo_record_close("intercom");
    vexo_record_close(INPUT_RECORD);
}
