// The start-up hook's three outcomes against stand-ins of the input service, the intercom's
// status and the status lights' queue, on the virtual clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "input/input_i.h"
#include "intercom/intercom_i.h"
#include "startup_dfu_hook/startup_dfu_hook.h"
#include "status_lights/status_lights_i.h"
#include "testing/harness.h"
#include "vexo/core/kernel.h"
#include "vexo/core/record.h"
#include "vexo/core/thread.h"

namespace {

// One status-lights command caught by watch, with its tick counted from start_hook.
struct Seen {
    uint32_t tick;
    uint8_t preset;
    StatusLightsColor color;
};

// Builds zeroed Input, Intercom and StatusLights objects with only the fields the hook reads, then
// publishes them under the record names the hook opens.
struct Stage {
    Input* input;
    Intercom* intercom;
    StatusLights* lights;
    bool hook_done = false;
    uint32_t start = 0;

    // start_held sets only the Start bit in the absolute button state that the hook checks at
    // start-up.
    explicit Stage(bool start_held) {
        input = static_cast<Input*>(calloc(1, sizeof(Input)));
        input->absolute_state = vexo_state_alloc(sizeof(InputAbsoluteState));
        input->event_pubsub = vexo_pubsub_alloc();
        static_cast<InputAbsoluteState*>(vexo_state_acquire(input->absolute_state))->buttons =
            start_held ? InputButtonMaskStart : 0;
        vexo_state_release(input->absolute_state);
        intercom = static_cast<Intercom*>(calloc(1, sizeof(Intercom)));
        intercom->state = vexo_state_alloc(sizeof(IntercomStatus));
        // The link starts as Unknown, so the hook sees no link-up until a test sets Ok.
        set_link(IntercomStatusUnknown);
        lights = static_cast<StatusLights*>(calloc(1, sizeof(StatusLights)));
        // The queue has the service's size and no service thread drains it. Commands from
        // status_lights_run_preset stay there until watch takes them.
        lights->command_queue = vexo_message_queue_alloc(STATUS_LIGHTS_QUEUE_SIZE, sizeof(StatusLightsCommand));
        vexo_record_create(INPUT_RECORD, input);
        vexo_record_create(INPUT_EVENTS_RECORD, input->event_pubsub);
        vexo_record_create("intercom", intercom);
        vexo_record_create(STATUS_LIGHTS_RECORD, lights);
    }

    void set_link(IntercomStatus status) {
        *static_cast<IntercomStatus*>(vexo_state_acquire(intercom->state)) = status;
        vexo_state_release(intercom->state);
    }

    // Publishes exactly the event that on_input_event accepts: the button device, Start, released.
    void release_start() {
        InputCommonEvent event{};
        event.device = InputDeviceButton;
        event.button_event = InputButtonEvent{InputButtonStart, InputActionRelease};
        vexo_pubsub_publish(input->event_pubsub, &event);
    }

    // Runs the hook on its own thread so that this thread can watch the queue. hook_done turns
    // true only after startup_dfu_hook_on_system_start returns.
    void start_hook() {
        start = vexo_get_tick();
        VexoThread* thread = vexo_thread_alloc_ex("Hook thread", 1024, [](void* context) -> int32_t {
            startup_dfu_hook_on_system_start();
            static_cast<Stage*>(context)->hook_done = true;
            return 0;
        }, this);
        vexo_thread_start(thread);
    }

    // Takes the commands the hook sends for `ms` milliseconds, with their tick from the start.
    void watch(uint32_t ms, std::vector<Seen>& seen) {
        uint32_t until = vexo_get_tick() + ms;
        // The signed difference keeps the loop correct even if the tick counter wraps around.
        while(int32_t(until - vexo_get_tick()) > 0) {
            StatusLightsCommand command;
            // Each try waits at most one tick, so every command is stamped within about a tick of
            // being queued.
            if(vexo_message_queue_get(lights->command_queue, &command, 1) == VexoStatusOk) {
                ASSERT_EQ(command.id, StatusLightsCommandIdRunPreset);
                seen.push_back(Seen{vexo_get_tick() - start, command.as_run_preset.preset, command.as_run_preset.color});
            }
        }
    }
};

// Compares the presets in order and lets each tick be off by 2, to allow for the one-tick polling
// in watch.
void expect(const std::vector<Seen>& seen, const std::vector<std::pair<uint32_t, StatusLightsPreset>>& wanted) {
    ASSERT_EQ(seen.size(), wanted.size());
    for(size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i].preset, wanted[i].second) << "command " << i;
        EXPECT_NEAR(double(seen[i].tick), double(wanted[i].first), 2.0) << "command " << i;
    }
}

TEST(StartupDfuHook, WithoutStartHeldTheLightIsLeftAlone) {
    tamber_test_run([] {
        Stage stage(false);
        std::vector<Seen> seen;
        stage.start_hook();
        stage.watch(5000, seen);
        // With Start not held, run is skipped: no command arrives in 5 s and the hook has already
        // returned.
        EXPECT_TRUE(seen.empty());
        EXPECT_TRUE(stage.hook_done);
    });
}

TEST(StartupDfuHook, StartReleasedBeforeThreeSecondsEndsTheWarning) {
    tamber_test_run([] {
        Stage stage(true);
        std::vector<Seen> seen;
        stage.start_hook();
        stage.watch(1000, seen);
        stage.release_start();
        stage.watch(4000, seen);
        // A release at 1000 ms gives the blink at 0 and then off at about 1000, with no red in
        // between.
        expect(seen, {{0, StatusLightsPresetBlink}, {1000, StatusLightsPresetOff}});
        EXPECT_EQ(seen[0].color.r, 255);
        EXPECT_EQ(seen[0].color.g, 165);
        EXPECT_EQ(seen[0].color.b, 0);
        EXPECT_TRUE(stage.hook_done);
    });
}

TEST(StartupDfuHook, HeldPastThreeSecondsShowsRedUntilTheLinkIsUp) {
    tamber_test_run([] {
        Stage stage(true);
        std::vector<Seen> seen;
        stage.start_hook();
        stage.watch(4000, seen);
        stage.release_start(); // too late: only the link ends the wait now
        stage.watch(3000, seen);
        EXPECT_FALSE(stage.hook_done);
        stage.set_link(IntercomStatusOk);
        stage.watch(100, seen);
        // Red comes at the 3000 ms warning limit. Off comes only when the link is set Ok at about
        // 7000, not at the release at 4000.
        expect(seen, {{0, StatusLightsPresetBlink}, {3000, StatusLightsPresetStaticColor}, {7000, StatusLightsPresetOff}});
        EXPECT_EQ(seen[1].color.r, 255);
        EXPECT_EQ(seen[1].color.g + seen[1].color.b, 0);
        EXPECT_TRUE(stage.hook_done);
    });
}

TEST(StartupDfuHook, ALinkAlreadyUpEndsTheWarningAtOnce) {
    tamber_test_run([] {
        Stage stage(true);
        stage.set_link(IntercomStatusOk);
        std::vector<Seen> seen;
        stage.start_hook();
        stage.watch(100, seen);
        // With the link already Ok before the hook starts, the warning ends within two ticks
        // instead of after 3 s.
        expect(seen, {{0, StatusLightsPresetBlink}, {0, StatusLightsPresetOff}});
        EXPECT_TRUE(stage.hook_done);
    });
}

} // namespace
