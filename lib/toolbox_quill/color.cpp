/*
 * Converts HSV to RGB using only 8-bit integer maths. The hue range 0 to 255 is cut into regions
 * of 43 steps. Each region's position, multiplied by 6, sets how far the rising or falling channel
 * has moved.
 */
#include "toolbox_quill/color.h"

Color color_hsv_to_rgb(ColorHsv hsv) {
    const unsigned v = hsv.v;
    const unsigned s = hsv.s;
    if(s == 0) {
        return Color{hsv.v, hsv.v, hsv.v};
    }
    const unsigned region = hsv.h / 43u;
    // Example: h=128 gives region 2 and r6=(128-86)*6=252. With s=v=255,
    // t=((255-((3*255)>>8))*255)>>8=252, so the result is (0,255,252).
    const unsigned r6 = (hsv.h - 43u * region) * 6u;
    const auto p = uint8_t(((255u - s) * v) >> 8);
    const auto q = uint8_t(((255u - ((r6 * s) >> 8)) * v) >> 8);
    const auto t = uint8_t(((255u - (((255u - r6) * s) >> 8)) * v) >> 8);
    const auto vv = uint8_t(v);
    switch(region) {
    case 0:
        return Color{vv, t, p};
    case 1:
        return Color{q, vv, p};
    case 2:
        return Color{p, vv, t};
    case 3:
        return Color{p, q, vv};
    case 4:
        return Color{t, p, vv};
    default: // hues 215 to 255
        return Color{vv, p, q};
    }
}
