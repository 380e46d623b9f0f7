// The device's controls on the simulated board, as the host sees them on the input channel and
// as the firmware's own subscribers see them on "input_events".
#include <gtest/gtest.h>

#include <vector>

#include "firmware_testing.h"
#include "host_link/input_client.h"
#include "input/input.h"
#include "testing/harness.h"
#include "vexo/core/pubsub.h"
#include "vexo/core/record.h"
#include "vexo/kernel/kernel.h"
#include "world/board.h"

namespace {

using host_link::InputClient;
using host_link::RxStatus;

// One record per delivered event, as captured inside the subscriber callback.
struct Local {
    InputCommonEvent event;
    InputAbsoluteState state; // right after the event, as the subscriber reads it
    uint64_t time_ms;
};

// A firmware thread that subscribes to "input_events" and keeps every event with the absolute
// state read in the callback.
struct Subscriber {
    // Written by the callback on the firmware side and read by the test once events have settled.
    std::vector<Local> seen;
    bool ready = false;
    // The callback has no captures, so it reaches this object and the Input record only through
    // the statics self and source. A later start() on another Subscriber redirects every callback
    // to that one.
    void start() {
        intercom_testing_start_thread("Subscriber", [this] {
            static Subscriber* self;
            self = this;
            auto* input = static_cast<Input*>(vexo_record_open(INPUT_RECORD));
            auto* hub = static_cast<VexoPubSub*>(vexo_record_open(INPUT_EVENTS_RECORD));
            static Input* source;
            source = input;
            vexo_pubsub_subscribe(
                hub,
                [](const void* message, void*) {
                    // The absolute state is read inside the callback, so it shows the state just
                    // after this event was published.
                    self->seen.push_back(Local{*static_cast<const InputCommonEvent*>(message),
                                               input_get_absolute_state(source), kernel_time()});
                },
                nullptr);
            // Set only after subscribing, so the wait below returns once no event can be missed.
            ready = true;
        });
        // Without a host, the intercom's synchronisation attempt holds the processor for a while.
        EXPECT_TRUE(intercom_testing_wait_until([this] { return ready; }, 3000));
    }
};

// Members are initialised in declaration order: transport, then link, then input.
struct Host {
    explicit Host(FirmwareTest& fw) : transport(fw.intercom), link(transport), input(link) {}
    // Short-circuits. The input channel is opened only after sync succeeds, and only then does it
    // wait up to 2000 ms for the firmware's side.
    bool up() { return link.sync() && input.open() && link.await_peer_ready(IntercomChannelIdInput, 2000); }
    // On a failed receive it records the failure and returns a zeroed event, so the calling
    // comparison fails too.
    InputCommonEvent next(uint32_t timeout_ms = 1000) {
        InputCommonEvent event{};
        EXPECT_EQ(input.next(event, timeout_ms), RxStatus::Ok);
        return event;
    }
    // Anything that arrives in the window fails the check, and the event's text is shown.
    void expect_quiet(uint32_t ms) {
        InputCommonEvent event{};
        EXPECT_EQ(input.next(event, ms), RxStatus::Timeout) << host_link::input_event_text(event);
    }
    PeerTransport transport;
    host_link::Link link;
    InputClient input;
};

std::string text(const InputCommonEvent& event) { return host_link::input_event_text(event); }

TEST(Input, ButtonsAfterDebounceOnceEvenWhenTheyChatter) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Host host(fw);
        ASSERT_TRUE(host.up());
        EXPECT_EQ(text(host.next()), "switch Off") << "the switch's position at boot";

        // The edge is timed from the moment the line changes. 11 steps of 2 ms make 22 ms, inside
        // the 20 to 25 ms bounds.
        uint64_t edge = host.transport.now_ms();
        board_button_set(BoardButtonOk, true);
        EXPECT_EQ(text(host.next()), "button Ok press");
        uint64_t after = host.transport.now_ms() - edge;
        EXPECT_GE(after, 20u);
        EXPECT_LE(after, 25u) << "the eleventh 2 ms step of a steady line";
        board_button_set(BoardButtonOk, false);
        EXPECT_EQ(text(host.next()), "button Ok release");

        // The line chatters for 7 before settling, yet exactly one press is reported. The quiet
        // window proves no second event follows.
        board_button_bounce(BoardButtonBack, true, 7);
        EXPECT_EQ(text(host.next()), "button Back press");
        host.expect_quiet(100);
        board_button_bounce(BoardButtonBack, false, 7);
        EXPECT_EQ(text(host.next()), "button Back release");
        host.expect_quiet(100);

        // Two buttons at once: each reported once, in table order.
        board_button_set(BoardButtonStart, true);
        board_button_set(BoardButtonOk, true);
        // Ok comes first although Start was set first.
        EXPECT_EQ(text(host.next()), "button Ok press");
        EXPECT_EQ(text(host.next()), "button Start/Pause press");
        // Both buttons remain in the host's mask.
        EXPECT_EQ(host.input.state().buttons, InputButtonMaskOk | InputButtonMaskStart);
    });
}

TEST(Input, SwitchAndKnobOnBothEndsWithTheAbsoluteStateAfterEveryEvent) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Host host(fw);
        ASSERT_TRUE(host.up());
        Subscriber local;
        local.start();
        EXPECT_EQ(text(host.next()), "switch Off");
        // Starts the subscriber's list after the boot event, so it counts only the events below.
        local.seen.clear();

        board_switch_set(BoardSwitchApps);
        EXPECT_EQ(text(host.next()), "switch Apps");
        board_switch_set(BoardSwitchSettings);
        EXPECT_EQ(text(host.next()), "switch Settings") << "no event for leaving Apps";
        board_button_set(BoardButtonBack, true);
        EXPECT_EQ(text(host.next()), "button Back press");
        // Each step is reported on its own. The final position is 3 - 2 = 1.
        board_knob_turn(3);
        board_knob_turn(-2);
        board_button_set(BoardButtonBack, false);
        std::vector<std::string> knob;
        for(int i = 0; i < 6; i++) knob.push_back(text(host.next()));
        EXPECT_EQ(knob, (std::vector<std::string>{"encoder +1", "encoder +1", "encoder +1", "encoder -1", "encoder -1",
                                                  "button Back release"}));
        EXPECT_EQ(host.input.state().encoder_position, 1);
        host.expect_quiet(200);

        // The firmware's subscribers saw the same events, each with the state it left behind.
        ASSERT_EQ(local.seen.size(), 9u);
        struct Want {
            const char* event;
            uint8_t buttons;
            uint8_t position;
        };
        const Want wanted[] = {
            {"switch Apps", 0, InputSwitchPositionApps},
            {"switch Settings", 0, InputSwitchPositionSettings},
            {"button Back press", InputButtonMaskBack, InputSwitchPositionSettings},
            {"encoder +1", InputButtonMaskBack, InputSwitchPositionSettings},
            {"encoder +1", InputButtonMaskBack, InputSwitchPositionSettings},
            {"encoder +1", InputButtonMaskBack, InputSwitchPositionSettings},
            {"encoder -1", InputButtonMaskBack, InputSwitchPositionSettings},
            {"encoder -1", InputButtonMaskBack, InputSwitchPositionSettings},
            {"button Back release", 0, InputSwitchPositionSettings},
        };
        for(size_t i = 0; i < local.seen.size(); i++) {
            EXPECT_EQ(text(local.seen[i].event), wanted[i].event) << i;
            EXPECT_EQ(local.seen[i].state.buttons, wanted[i].buttons) << i;
            EXPECT_EQ(local.seen[i].state.switch_position, wanted[i].position) << i;
        }
    });
}

TEST(Input, ControlsHeldAtLinkUpAreReportedAgain) {
    FirmwareTest firmware;
    // Held before the firmware boots, with Start pressed and the switch at Busy.
    firmware.board_at_boot = [] {
        board_button_set(BoardButtonStart, true);
        board_switch_set(BoardSwitchBusy);
    };
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Host host(fw);
        ASSERT_TRUE(host.up());
        // What was held at boot may come once or twice; the state it leaves is what counts.
        InputCommonEvent event{};
        // Collects everything until 200 ms pass with no event.
        std::string seen;
        while(host.input.next(event, 200) == RxStatus::Ok) seen += text(event) + "; ";
        EXPECT_NE(seen.find("button Start/Pause press"), std::string::npos) << seen;
        // Start is never reported released, since it stays held.
        EXPECT_EQ(seen.find("release"), std::string::npos) << seen;
        EXPECT_EQ(host.input.state().buttons, InputButtonMaskStart);
        EXPECT_EQ(host.input.state().switch_position, InputSwitchPositionBusy);
    });
}

TEST(Input, WithoutAHostLinkEventsReachOnlyTheFirmware) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Subscriber local;
        local.start();
        // No synchronisation: the link never comes up.
        board_button_set(BoardButtonOk, true);
        // The 50 ms gap exceeds the roughly 22 ms debounce, so the press is published before the
        // knob step.
        kernel_task_delay(50);
        board_knob_turn(-1);
        // The long wait lets anything still pending arrive before the count is checked.
        kernel_task_delay(3000);
        ASSERT_EQ(local.seen.size(), 2u);
        EXPECT_EQ(text(local.seen[0].event), "button Ok press");
        EXPECT_EQ(text(local.seen[1].event), "encoder -1");
        // The input channel never declared itself ready on the firmware side.
        EXPECT_EQ(fw.log.find("THIS side ready: Input"), std::string::npos);
    });
}

TEST(Input, AHostThatNeverOpensTheChannelHoldsNothingUp) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        PeerTransport transport(fw.intercom);
        host_link::Link link(transport);
        ASSERT_TRUE(link.sync());
        Subscriber local;
        local.start();
        ASSERT_TRUE(link.await_peer_ready(IntercomChannelIdInput, 2000));
        // The other services' channels come up at boot too; the count starts once they have.
        for(const uint64_t settled = transport.now_ms() + 100; transport.now_ms() < settled;) link.pump(10);
        // Forty alternating press and release events, 30 ms apart. Index 39 is odd, so the
        // sequence ends on a release.
        for(int i = 0; i < 40; i++) {
            board_button_set(BoardButtonOk, i % 2 == 0);
            // 30 ms whatever frames arrive meanwhile (other services' ready markers end a pump early).
            const uint64_t until = transport.now_ms() + 30;
            while(transport.now_ms() < until) link.pump(uint32_t(until - transport.now_ms()));
        }
        EXPECT_EQ(local.seen.size(), 40u) << "the firmware's subscribers get every event meanwhile";
        EXPECT_NE(fw.log.find("Host has not opened the input channel: oldest event dropped"), std::string::npos);
        // Once the host listens, the newest 32 events arrive, in order.
        InputClient input(link);
        ASSERT_TRUE(input.open());
        InputCommonEvent event{};
        int count = 0;
        while(input.next(event, 300) == RxStatus::Ok) count++;
        // Of 40 events, the 32 newest are kept and the oldest 8 were dropped.
        EXPECT_EQ(count, 32);
        EXPECT_EQ(input.state().buttons, 0) << "the last event was a release";
    });
}

TEST(Input, FramesFromTheHostOnTheInputChannelAreDroppedWithAWarning) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Host host(fw);
        ASSERT_TRUE(host.up());
        // Sizes are empty, small and large. Each must produce its own warning.
        for(size_t size : {0u, 4u, 1019u}) {
            std::vector<uint8_t> payload(size, 0xA5);
            ASSERT_TRUE(host.link.send_frame(IntercomChannelIdInput, payload.data(), payload.size()));
        }
        // Waits up to 500 ms until exactly three warnings appear in the log.
        ASSERT_TRUE(intercom_testing_wait_until(
            [&] {
                size_t n = 0;
                for(size_t at = fw.log.find("other side sent data"); at != std::string::npos;
                    at = fw.log.find("other side sent data", at + 1)) {
                    n++;
                }
                return n == 3;
            },
            500));
        // The boot event is still delivered first, so the dropped frames left the outgoing queue
        // untouched.
        EXPECT_EQ(text(host.next()), "switch Off");
        board_button_set(BoardButtonBack, true);
        EXPECT_EQ(text(host.next()), "button Back press") << "the channel still works";
    });
}

TEST(Input, StartHeldAtBootWarnsOnlyUntilTheHostIsThere) {
    FirmwareTest firmware;
    firmware.board_at_boot = [] { board_button_set(BoardButtonStart, true); };
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        // The host comes late in the co-processor's one-second window.
        kernel_task_delay(600);
        Host host(fw);
        ASSERT_TRUE(host.up());
        kernel_task_delay(100);
        // The hook blinked orange and turned the light off once it saw the link up.
        std::vector<BoardLightSample> samples(64);
        // Fills at most 64 samples since time 0 and shrinks the vector to the count returned.
        samples.resize(board_light_history(samples.data(), samples.size(), 0));
        bool orange = false;
        // Looks for any sample at 255, 165, 0.
        for(const BoardLightSample& s : samples) orange |= s.red == 255 && s.green == 165 && s.blue == 0;
        EXPECT_TRUE(orange);
        EXPECT_FALSE(board_light_get().lit);
        (void)fw;
    });
}

TEST(Input, WithoutStartHeldTheLightStaysDarkAtBoot) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Host host(fw);
        ASSERT_TRUE(host.up());
        // Waits well past boot so any light change would have been recorded.
        kernel_task_delay(4000);
        std::vector<BoardLightSample> samples(64);
        samples.resize(board_light_history(samples.data(), samples.size(), 0));
        // A single sample, all channels zero: the light was never turned on.
        ASSERT_EQ(samples.size(), 1u);
        EXPECT_EQ(samples[0].red + samples[0].green + samples[0].blue, 0);
        (void)fw;
    });
}

} // namespace
