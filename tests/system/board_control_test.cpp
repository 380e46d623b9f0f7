// The board through the world's control commands while the firmware runs: what `tamber-host
// board` sends, and what the host application sees of it on the input channel.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "firmware_testing.h"
#include "host_link/input_client.h"
#include "host_link/status_lights_client.h"
#include "vexo/kernel/kernel.h"
#include "world/board.h"
#include "world/world.h"

namespace {

using nlohmann::json;

// Serialises the request, passes it to the world's control dispatcher as text and parses the
// reply. Each test therefore sends the same JSON a command-line client would. A reply that is not
// valid JSON makes json::parse throw, which fails the test.
json control(const json& request) { return json::parse(world_control_dispatch(request.dump())); }

TEST(BoardControl, KeysOfAPersonReachTheHostAndTheLightIsReadBack) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        // Resets the world, then registers the board commands before any request goes through
        // control().
        world_reset();
        board_control_register();
        PeerTransport transport(fw.intercom);
        host_link::Link link(transport);
        ASSERT_TRUE(link.sync());
        host_link::InputClient input(link);
        ASSERT_TRUE(input.open());
        InputCommonEvent event{};
        // The first event is the switch position reported at boot. Reading it here keeps it out of
        // the set compared below.
        ASSERT_EQ(input.next(event, 1000), host_link::RxStatus::Ok); // the switch at boot

        // The button name is given in lower case here but reported as "Start/Pause". The expected
        // set shows that a click becomes a press and a release.
        EXPECT_TRUE(control({{"cmd", "board.button"}, {"button", "start"}, {"action", "click"}})["ok"]);
        // A turn of -2 steps reaches the host as two separate "encoder -1" events.
        EXPECT_TRUE(control({{"cmd", "board.knob"}, {"steps", -2}})["ok"]);
        EXPECT_TRUE(control({{"cmd", "board.switch"}, {"position", "apps"}})["ok"]);
        // A press has no release, so Ok stays held. The state read further down depends on that.
        EXPECT_TRUE(control({{"cmd", "board.button"}, {"button", "Ok"}, {"action", "press"}, {"bounce_ms", 6}})["ok"]);
        // This is asked straight after queuing, while the click, the knob and the bouncing press
        // are still being carried out over time.
        EXPECT_TRUE(control({{"cmd", "board.state"}})["busy"]) << "the board's hands are at work";
        std::vector<std::string> seen;
        while(input.next(event, 300) == host_link::RxStatus::Ok) seen.push_back(host_link::input_event_text(event));
        // Debounced buttons come some 22 ms after their edge, so the order mixes; the set does not.
        std::sort(seen.begin(), seen.end());
        // This is the sorted set of the queued actions: the click gives press and release, the
        // knob gives two -1 steps, the switch gives one event and the press gives only a press.
        EXPECT_EQ(seen, (std::vector<std::string>{"button Ok press", "button Start/Pause press",
                                                  "button Start/Pause release", "encoder -1", "encoder -1",
                                                  "switch Apps"}));
        // The drain above ended on a 300 ms silence, so every queued action has been carried out
        // and busy is false again.
        json state = control({{"cmd", "board.state"}});
        EXPECT_EQ(state["switch"], "Apps");
        EXPECT_EQ(state["buttons"]["Ok"], true);
        EXPECT_EQ(state["busy"], false);
        // Nothing has set the light yet, so it reads unlit.
        EXPECT_EQ(state["light"]["lit"], false);

        host_link::StatusLightsClient lights(link);
        ASSERT_TRUE(lights.run_preset(StatusLightsPresetStaticColor, status_lights_rgb(255, 0, 128), 1000));
        // Gives the firmware time to apply the colour before the board is read back.
        kernel_task_delay(5);
        state = control({{"cmd", "board.state"}});
        EXPECT_EQ(state["light"]["lit"], true);
        EXPECT_EQ(state["light"]["red"], 255);
        EXPECT_EQ(state["light"]["blue"], 128);
        // The third duty entry follows the 0..255 value scaled to the PWM period. For example,
        // with a period of 1000, 128 * 1000 / 256 = 500.
        EXPECT_EQ(state["light"]["duty"][2], 128u * state["light"]["period"].get<uint32_t>() / 256);
        // A since_ms of 0 asks for the whole history. Each sample starts with a time and then red,
        // so the last one must show red 255 at a time no later than now_ms.
        json history = control({{"cmd", "board.light_history"}, {"since_ms", 0}});
        ASSERT_TRUE(history["ok"]);
        EXPECT_EQ(history["samples"].back()[1], 255);
        EXPECT_GE(history["now_ms"].get<uint64_t>(), history["samples"].back()[0].get<uint64_t>());
    });
}

TEST(BoardControl, MalformedRequestsAreRefusedWithTheirReason) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest&) {
        world_reset();
        board_control_register();
        // Each case pairs a request with a fragment of the error expected back. Bounces of -1 and
        // 101 lie just outside the range the first test used (6). Fractional steps are refused
        // like out-of-range ones.
        const std::pair<json, const char*> cases[] = {
            {{{"cmd", "board.button"}, {"action", "press"}}, "button must be"},
            {{{"cmd", "board.button"}, {"button", 3}, {"action", "press"}}, "button must be"},
            {{{"cmd", "board.button"}, {"button", "start"}, {"action", "tap"}}, "action must be"},
            {{{"cmd", "board.button"}, {"button", "start"}, {"action", "press"}, {"bounce_ms", 101}}, "bounce_ms"},
            {{{"cmd", "board.button"}, {"button", "start"}, {"action", "press"}, {"bounce_ms", -1}}, "bounce_ms"},
            {{{"cmd", "board.button"}, {"button", "ok"}, {"action", "click"}, {"hold_ms", 1e9}}, "hold_ms"},
            {{{"cmd", "board.switch"}, {"position", "middle"}}, "position must be"},
            {{{"cmd", "board.knob"}, {"steps", 0}}, "steps must be"},
            {{{"cmd", "board.knob"}, {"steps", 101}}, "steps must be"},
            {{{"cmd", "board.knob"}, {"steps", 1.5}}, "steps must be"},
            {{{"cmd", "board.light_history"}, {"since_ms", "yesterday"}}, "since_ms"},
        };
        // A reply without "error" yields an empty string from value(). find then misses and the
        // expectation prints the whole reply.
        for(const auto& [request, why] : cases) {
            json reply = control(request);
            EXPECT_FALSE(reply["ok"]) << request.dump();
            EXPECT_NE(reply.value("error", "").find(why), std::string::npos) << reply.dump();
        }
        // No refused request may queue any board work.
        EXPECT_FALSE(board_busy()) << "nothing was queued";
    });
}

} // namespace
