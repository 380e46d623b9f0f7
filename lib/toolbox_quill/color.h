// Colours of the toolbox: red, green, blue (the status lights use their own layout).
#pragma once

#include <cstdint>

typedef struct {
    uint8_t r;
    uint8_t g;
    uint8_t b;
} Color;

// Hue 0 to 255 covers the full circle.
typedef struct {
    uint8_t h;
    uint8_t s;
    uint8_t v;
} ColorHsv;

// Integer conversion: cheap enough for an animation step.
Color color_hsv_to_rgb(ColorHsv hsv);
