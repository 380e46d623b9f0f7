// The status light driven from the host's side of the intercom, as the device's host drives it,
// and read back from the board's light.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "firmware_testing.h"
#include "host_link/status_lights_client.h"
#include "status_lights/status_lights.h"
#include "testing/harness.h"
#include "vexo/core/kernel.h"
#include "vexo/core/memmgr.h"
#include "vexo/core/record.h"
#include "vexo/kernel/kernel.h"
#include "world/board.h"

namespace {

using host_link::StatusLightsClient;

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "(" << c.r << "," << c.g << "," << c.b << ")";
}

// The light at a time, from the board's history of changes.
Rgb light_at(uint64_t time_ms) {
    std::vector<BoardLightSample> samples(BOARD_LIGHT_HISTORY);
    size_t n = board_light_history(samples.data(), samples.size(), time_ms);
    EXPECT_GT(n, 0u);
    return n ? Rgb{samples[0].red, samples[0].green, samples[0].blue} : Rgb{-1, -1, -1};
}

Rgb light_now() {
    BoardLight light = board_light_get();
    return Rgb{light.red, light.green, light.blue};
}

// A synchronised host with the status lights' channel open on the co-processor's side.
struct Host {
    explicit Host(FirmwareTest& fw) : transport(fw.intercom), link(transport), lights(link) {}
    bool up() {
        if(!link.sync() || !link.await_peer_ready(IntercomChannelIdStatusLights, 2000)) return false;
        // Every service marks its channel ready at boot; take all the markers in, or the tests'
        // long waits would leave them unread until the firmware's transmitter gives up.
        for(const uint64_t end = transport.now_ms() + 100; transport.now_ms() < end;) link.pump(10);
        return true;
    }
    // Sends, then lets the firmware take the command.
    void run(StatusLightsPreset preset, StatusLightsColor color) {
        ASSERT_TRUE(lights.run_preset(preset, color, 1000));
        settle();
    }
    void brightness(float value) {
        ASSERT_TRUE(lights.set_brightness(value, 1000));
        settle();
    }
    void settle() { kernel_task_delay(2); }
    uint64_t now() { return transport.now_ms(); }
    PeerTransport transport;
    host_link::Link link;
    StatusLightsClient lights;
};

TEST(StatusLights, StaticColourAndBrightnessAtOnce) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Host host(fw);
        ASSERT_TRUE(host.up());
        EXPECT_FALSE(board_light_get().lit) << "dark until a preset runs";
        host.run(StatusLightsPresetStaticColor, status_lights_rgb(255, 0, 0));
        EXPECT_EQ(light_now(), (Rgb{255, 0, 0}));
        kernel_task_delay(2500);
        EXPECT_EQ(light_now(), (Rgb{255, 0, 0})) << "restated every second";

        host.run(StatusLightsPresetStaticColor, status_lights_rgb(255, 255, 255));
        host.brightness(0.5f);
        EXPECT_EQ(light_now(), (Rgb{60, 60, 60}));
        host.brightness(0.1f);
        EXPECT_EQ(light_now(), (Rgb{2, 2, 2}));

        // Off stops the outputs; a brightness set meanwhile is kept for the next preset.
        host.run(StatusLightsPresetOff, status_lights_rgb(255, 255, 255));
        EXPECT_FALSE(board_light_get().lit);
        host.brightness(0.5f);
        EXPECT_FALSE(board_light_get().lit);
        EXPECT_EQ(light_now(), (Rgb{0, 0, 0}));
        host.run(StatusLightsPresetStaticColor, status_lights_rgb(128, 255, 0));
        EXPECT_EQ(light_now(), (Rgb{30, 60, 0}));
    });
}

TEST(StatusLights, BlinkFadeAndRainbowAtChosenTicks) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Host host(fw);
        ASSERT_TRUE(host.up());

        ASSERT_TRUE(host.lights.run_preset(StatusLightsPresetBlink, status_lights_rgb(255, 165, 0), 1000));
        ASSERT_TRUE(intercom_testing_wait_until([] { return board_light_get().lit; }, 100));
        uint64_t t0 = host.now();
        kernel_task_delay(2100);
        for(uint64_t k = 0; k < 4; k++) {
            Rgb expected = k % 2 == 0 ? Rgb{255, 165, 0} : Rgb{0, 0, 0};
            EXPECT_EQ(light_at(t0 + 500 * k + 250), expected) << "half period " << k;
        }

        // Fade of (200, 100, 0): red follows 1 ... 128 ... 0 in steps of 10 ms, green and blue dark.
        ASSERT_TRUE(host.lights.run_preset(StatusLightsPresetFade, status_lights_rgb(200, 100, 0), 1000));
        ASSERT_TRUE(intercom_testing_wait_until([] { return light_now() == Rgb{1, 0, 0}; }, 100));
        t0 = host.now();
        kernel_task_delay(2600);
        for(uint64_t step : {0, 1, 63, 126, 127, 128, 200, 255, 256, 257}) {
            uint64_t t = step % 256;
            int level = t < 128 ? int(t + 1) : int(255 - t);
            EXPECT_EQ(light_at(t0 + 10 * step + 5), (Rgb{level, 0, 0})) << "step " << step;
        }

        // Rainbow: hue h at step h - 1, every 16 ms; red of the conversion on blue.
        ASSERT_TRUE(host.lights.run_preset(StatusLightsPresetRainbowGradient, status_lights_rgb(0, 0, 0), 1000));
        ASSERT_TRUE(intercom_testing_wait_until([] { return light_now() == Rgb{0, 0, 16}; }, 100));
        t0 = host.now();
        kernel_task_delay(4200);
        EXPECT_EQ(light_at(t0 + 16 * 84 + 8).g, 16) << "hue 85: green";
        EXPECT_EQ(light_at(t0 + 16 * 169 + 8), (Rgb{16, 0, 0})) << "hue 170: red";
        EXPECT_EQ(light_at(t0 + 16 * 256 + 8), (Rgb{0, 0, 16})) << "a turn takes 4.096 s";
    });
}

TEST(StatusLights, AnotherServiceOverridesThePresetAndTheHostsComesBack) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Host host(fw);
        ASSERT_TRUE(host.up());
        host.brightness(0.5f);
        host.run(StatusLightsPresetStaticColor, status_lights_rgb(0, 255, 0));
        EXPECT_EQ(light_now(), (Rgb{0, 60, 0}));
        bool identified = false;
        intercom_testing_start_thread("Identify", [&] {
            auto* lights = static_cast<StatusLights*>(vexo_record_open(STATUS_LIGHTS_RECORD));
            status_lights_run_preset(lights, StatusLightsPresetBlink, status_lights_rgb(255, 170, 0));
            vexo_delay_ms(1200);
            status_lights_run_preset(lights, StatusLightsPresetStaticColor, status_lights_rgb(0, 255, 0));
            vexo_record_close(STATUS_LIGHTS_RECORD);
            identified = true;
        });
        kernel_task_delay(5);
        EXPECT_EQ(light_now(), (Rgb{60, 40, 0})) << "the blink, at the host's brightness";
        kernel_task_delay(500);
        EXPECT_EQ(light_now(), (Rgb{0, 0, 0}));
        ASSERT_TRUE(intercom_testing_wait_until([&] { return identified; }, 2000));
        host.settle();
        EXPECT_EQ(light_now(), (Rgb{0, 60, 0}));
        kernel_task_delay(1000);
        EXPECT_EQ(light_now(), (Rgb{0, 60, 0})) << "no blink timer left behind";
    });
}

TEST(StatusLights, MalformedCommandsAreLoggedAndDropped) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Host host(fw);
        ASSERT_TRUE(host.up());
        host.run(StatusLightsPresetStaticColor, status_lights_rgb(10, 20, 30));
        auto command = [](uint8_t b0, uint8_t id, float brightness = -1.0f) {
            std::vector<uint8_t> bytes(12, 0xEE);
            bytes[0] = b0;
            bytes[8] = id;
            if(brightness != -1.0f) {
                uint32_t bits = std::bit_cast<uint32_t>(brightness);
                for(int i = 0; i < 4; i++) bytes[size_t(i)] = uint8_t(bits >> (8 * i));
            }
            return bytes;
        };
        struct Case {
            std::vector<uint8_t> payload;
            const char* why;
        };
        const Case cases[] = {
            {{}, "size is not 12 bytes"},
            {std::vector<uint8_t>(11, 0), "size is not 12 bytes"},
            {std::vector<uint8_t>(13, 0), "size is not 12 bytes"},
            {std::vector<uint8_t>(1019, 0), "size is not 12 bytes"},
            {command(1, 2), "unknown command id"},
            {command(1, 0xFF), "unknown command id"},
            {command(5, 0), "unknown preset"},
            {command(0xFF, 0), "unknown preset"},
            {command(0, 1, 1.5f), "brightness outside 0.0 to 1.0"},
            {command(0, 1, -0.01f), "brightness outside 0.0 to 1.0"},
            {command(0, 1, std::numeric_limits<float>::quiet_NaN()), "brightness outside 0.0 to 1.0"},
            {command(0, 1, std::numeric_limits<float>::infinity()), "brightness outside 0.0 to 1.0"},
        };
        for(const Case& c : cases) {
            size_t mark = fw.log.size();
            if(c.payload.empty()) {
                // An empty frame: Link::send sends one for an empty message.
                ASSERT_TRUE(host.lights.send_raw(nullptr, 0, 1000));
            } else {
                ASSERT_TRUE(host.lights.send_raw(c.payload.data(), c.payload.size(), 1000));
            }
            ASSERT_TRUE(intercom_testing_wait_until(
                [&] { return fw.log.find("Dropped host command", mark) != std::string::npos; }, 100))
                << c.why;
            EXPECT_NE(fw.log.find(c.why, mark), std::string::npos) << fw.log.substr(mark);
            EXPECT_EQ(light_now(), (Rgb{10, 20, 30})) << c.why;
        }
        host.run(StatusLightsPresetStaticColor, status_lights_rgb(1, 2, 3));
        EXPECT_EQ(light_now(), (Rgb{1, 2, 3})) << "the service still takes commands";
    });
}

TEST(StatusLights, SwitchingPresetsFreesTheRunningOne) {
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        Host host(fw);
        ASSERT_TRUE(host.up());
        host.run(StatusLightsPresetStaticColor, status_lights_rgb(1, 2, 3));
        size_t before = 0, after = 0;
        bool done = false;
        intercom_testing_start_thread("Switcher", [&] {
            auto* lights = static_cast<StatusLights*>(vexo_record_open(STATUS_LIGHTS_RECORD));
            vexo_delay_ms(10);
            before = memmgr_get_free_heap();
            for(int round = 0; round < 3; round++) {
                for(StatusLightsPreset p :
                    {StatusLightsPresetFade, StatusLightsPresetRainbowGradient, StatusLightsPresetBlink,
                     StatusLightsPresetOff, StatusLightsPresetStaticColor}) {
                    status_lights_run_preset(lights, p, status_lights_rgb(200, 200, 200));
                    vexo_delay_ms(30);
                }
            }
            status_lights_run_preset(lights, StatusLightsPresetStaticColor, status_lights_rgb(1, 2, 3));
            vexo_delay_ms(10);
            after = memmgr_get_free_heap();
            vexo_record_close(STATUS_LIGHTS_RECORD);
            done = true;
        });
        ASSERT_TRUE(intercom_testing_wait_until([&] { return done; }, 2000));
        EXPECT_EQ(after, before);
        // The timer runs at the last preset's period: a static colour is restated, not stepped.
        kernel_task_delay(3000);
        EXPECT_EQ(light_now(), (Rgb{1, 2, 3}));
    });
}

} // namespace
