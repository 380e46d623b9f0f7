// A picture of the status light over time: a PNG strip, time running left to right.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tamber_host {

struct LightSample {
  uint64_t time_ms;  // the light shows this colour from here until the next sample
  uint8_t red, green, blue;
};

struct LightStripOptions {
  uint64_t from_ms = 0;
  uint64_t to_ms = 0;  // exclusive
  uint32_t ms_per_pixel = 8;
  uint32_t band_height = 40;
};

// Two bands: the light as it is lit on top, and below it the same colour brought to full
// brightness (so that a dim preset's hue can be seen), then a ruler with a tick every second.
// `samples` are in time order; the colour before the first one is black.
struct LightStrip {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // width x height x 3, rows top to bottom
};
LightStrip light_strip_render(const std::vector<LightSample>& samples, const LightStripOptions& options);

// False with a message when the file cannot be written.
bool light_strip_write_png(const LightStrip& strip, const std::string& path, std::string* error);

}  // namespace tamber_host
