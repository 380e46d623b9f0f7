// The presets' colour sequences and the brightness curve, step by step.
#include <gtest/gtest.h>

#include <vector>

#include "status_lights/status_lights_i.h"
#include "testing/harness.h"
#include "toolbox_quill/color.h"

namespace {

// Plain ints so that gtest can compare and print a step's colour.
struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "(" << c.r << "," << c.g << "," << c.b << ")";
}

// The colours of the first `count` steps of a preset started with `color`.
std::vector<Rgb> steps(StatusLightsPreset preset, StatusLightsColor color, size_t count) {
    std::vector<Rgb> out;
    tamber_test_run([&] {
        const StatusLightsPresetBase* api = status_lights_preset_list[preset];
        StatusLightsGenericPreset* instance = api->alloc(color);
        for(size_t i = 0; i < count; i++) {
            // The fourth byte is preset to 0x5A to show that run leaves it untouched.
            StatusLightsColor c{0, 0, 0, 0x5A};
            api->run(instance, &c);
            EXPECT_EQ(c.a, 0x5A) << "the fourth byte is never written";
            out.push_back(Rgb{c.r, c.g, c.b});
        }
        api->free(instance);
    });
    return out;
}

TEST(Presets, PeriodsAndTable) {
    EXPECT_EQ(status_lights_preset_list[StatusLightsPresetOff], nullptr);
    EXPECT_EQ(status_lights_preset_list[StatusLightsPresetStaticColor]->period_ms, 1000);
    EXPECT_EQ(status_lights_preset_list[StatusLightsPresetFade]->period_ms, 10);
    EXPECT_EQ(status_lights_preset_list[StatusLightsPresetRainbowGradient]->period_ms, 16);
    EXPECT_EQ(status_lights_preset_list[StatusLightsPresetBlink]->period_ms, 500);
}

TEST(Presets, FadeFollowsATriangleOnTheChannelsAt128OrMore) {
    // With colour (200, 100, 128), 200/128 = 1 and 128/128 = 1 give the bare level on r and b.
    // Green gives 100/128 = 0 and stays dark.
    std::vector<Rgb> fade = steps(StatusLightsPresetFade, status_lights_rgb(200, 100, 128), 512);
    for(size_t i = 0; i < fade.size(); i++) {
        // Two full cycles are checked. t wraps at 256 because the preset's uint8_t tick goes from
        // 255 back to 0.
        size_t t = i % 256;
        int level = t < 128 ? int(t + 1) : int(255 - t);
        ASSERT_EQ(fade[i], (Rgb{level, 0, level})) << "step " << i;
    }
    // The peak is at step 127 (level 128) and the return to zero at step 255.
    EXPECT_EQ(fade[127].r, 128);
    EXPECT_EQ(fade[255].r, 0);
}

TEST(Presets, RainbowShowsTheConversionsRedOnBlue) {
    std::vector<Rgb> rainbow = steps(StatusLightsPresetRainbowGradient, status_lights_rgb(255, 255, 255), 256);
    // Step n shows hue n + 1 (the hue moves before the conversion); the command's colour is ignored.
    EXPECT_EQ(rainbow[0].b, 16);
    EXPECT_EQ(rainbow[0].r, 0);
    EXPECT_EQ(rainbow[84].g, 16) << "hue 85: green";
    EXPECT_EQ(rainbow[169].r, 16) << "hue 170: red";
    EXPECT_EQ(rainbow[169].b, 0);
    // A value of 16 caps every channel on every step.
    for(const Rgb& c : rainbow) EXPECT_LE(std::max({c.r, c.g, c.b}), 16);
    Color at_0 = color_hsv_to_rgb(ColorHsv{0, 255, 16});
    // After 256 increments the hue is back at 0. The expected colour is a direct conversion with
    // its blue and red swapped.
    EXPECT_EQ(rainbow[255], (Rgb{at_0.b, at_0.g, at_0.r})) << "a full turn after 256 steps";
}

TEST(Presets, BlinkShowsTheColourFirstAndStaticRepeatsIt) {
    StatusLightsColor orange = status_lights_rgb(255, 165, 0);
    EXPECT_EQ(steps(StatusLightsPresetBlink, orange, 4),
              (std::vector<Rgb>{{255, 165, 0}, {0, 0, 0}, {255, 165, 0}, {0, 0, 0}}));
    EXPECT_EQ(steps(StatusLightsPresetStaticColor, orange, 2), (std::vector<Rgb>{{255, 165, 0}, {255, 165, 0}}));
}

TEST(Brightness, CurveOfOneComponent) {
    struct Case {
        uint8_t c;
        float b;
        uint8_t out;
    };
    // Includes zero, negative and above-1 brightness and a zero component, all of which clamp or
    // short-circuit.
    const Case cases[] = {
        {255, 1.0f, 255}, {255, 0.5f, 60}, {128, 0.5f, 30},  {255, 0.1f, 2}, {0, 1.0f, 0},
        {255, 0.0f, 0},   {255, -1.0f, 0}, {255, 2.0f, 255}, {1, 1.0f, 1},   {16, 0.5f, 4},
    };
    for(const Case& c : cases) EXPECT_EQ(status_lights_scale(c.c, c.b), c.out) << int(c.c) << " at " << c.b;
    // NaN fails the brightness > 0 test and is set to 0.
    EXPECT_EQ(status_lights_scale(255, std::numeric_limits<float>::quiet_NaN()), 0);
}

} // namespace
