/*
 * Checks the HSV to RGB conversion against fixed cases, including grey at zero saturation and the
 * first and last hue regions. It also checks, over every hue, that full saturation keeps the
 * strongest channel at v and the weakest at 0.
 */
#include "toolbox_quill/color.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(Color, HsvToRgb) {
    struct Case {
        ColorHsv hsv;
        Color rgb;
    };
    // At h=43, region 1 starts with r6=0, so q=(255*255)>>8=254. Red therefore reads 254 and not
    // 255, because of the >>8 scaling.
    const Case cases[] = {
        {{85, 255, 16}, {0, 16, 0}},
        {{170, 255, 16}, {0, 0, 16}},
        {{0, 255, 255}, {255, 0, 0}},
        {{123, 0, 77}, {77, 77, 77}}, // no saturation: grey
        {{0, 0, 0}, {0, 0, 0}},
        {{255, 255, 255}, {255, 0, 15}}, // last region (hues 215 to 255): (v, p, q)
        {{43, 255, 255}, {254, 255, 0}},
        {{128, 255, 255}, {0, 255, 252}},
    };
    for(const auto& c : cases) {
        const Color rgb = color_hsv_to_rgb(c.hsv);
        EXPECT_EQ(rgb.r, c.rgb.r) << int(c.hsv.h) << "," << int(c.hsv.s) << "," << int(c.hsv.v);
        EXPECT_EQ(rgb.g, c.rgb.g) << int(c.hsv.h) << "," << int(c.hsv.s) << "," << int(c.hsv.v);
        EXPECT_EQ(rgb.b, c.rgb.b) << int(c.hsv.h) << "," << int(c.hsv.s) << "," << int(c.hsv.v);
    }
}

TEST(Color, EveryFullySaturatedHueKeepsOneChannelAtValueAndOneOff) {
    for(int h = 0; h < 256; h++) {
        const Color rgb = color_hsv_to_rgb(ColorHsv{uint8_t(h), 255, 200});
        // 200 is used so that a channel reaching 255 or an off-by-one near v would show up.
        EXPECT_EQ(std::max({rgb.r, rgb.g, rgb.b}), 200) << h;
        EXPECT_EQ(std::min({rgb.r, rgb.g, rgb.b}), 0) << h;
    }
}

} // namespace
