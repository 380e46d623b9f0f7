// The light's PNG strip, written with libpng.
#include "light_strip.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace tamber_host {

namespace {

constexpr uint32_t kGapHeight = 2;
constexpr uint32_t kRulerHeight = 6;

// The colour at full brightness, keeping the channels' proportions.
void normalise(uint8_t in[3], uint8_t out[3]) {
  const uint8_t top = std::max({in[0], in[1], in[2]});
  for (int i = 0; i < 3; ++i) out[i] = top == 0 ? 0 : uint8_t(unsigned(in[i]) * 255u / top);
}

}  // namespace

LightStrip light_strip_render(const std::vector<LightSample>& samples, const LightStripOptions& options) {
  LightStrip strip;
  const uint64_t span = options.to_ms > options.from_ms ? options.to_ms - options.from_ms : 0;
  const uint32_t ms_per_pixel = std::max<uint32_t>(options.ms_per_pixel, 1);
  strip.width = uint32_t(std::max<uint64_t>((span + ms_per_pixel - 1) / ms_per_pixel, 1));
  strip.height = options.band_height * 2 + kGapHeight + kRulerHeight;
  strip.rgb.assign(size_t(strip.width) * strip.height * 3, 0);
  auto put = [&](uint32_t x, uint32_t y, const uint8_t c[3]) {
    std::memcpy(&strip.rgb[(size_t(y) * strip.width + x) * 3], c, 3);
  };
  size_t next = 0;
  uint8_t colour[3] = {0, 0, 0};
  const uint8_t grey[3] = {64, 64, 64};
  const uint8_t white[3] = {255, 255, 255};
  const uint8_t black[3] = {0, 0, 0};
  for (uint32_t x = 0; x < strip.width; ++x) {
    // The colour shown at the middle of the pixel's time.
    const uint64_t t = options.from_ms + uint64_t(x) * ms_per_pixel + ms_per_pixel / 2;
    while (next < samples.size() && samples[next].time_ms <= t) {
      colour[0] = samples[next].red;
      colour[1] = samples[next].green;
      colour[2] = samples[next].blue;
      ++next;
    }
    uint8_t full[3];
    normalise(colour, full);
    for (uint32_t y = 0; y < options.band_height; ++y) put(x, y, colour);
    for (uint32_t y = 0; y < options.band_height; ++y) put(x, options.band_height + kGapHeight + y, full);
    // The ruler: a grey line, and a white tick where a second of the clock begins.
    const uint32_t ruler = options.band_height * 2 + kGapHeight;
    const uint64_t start = options.from_ms + uint64_t(x) * ms_per_pixel;
    const bool tick = x == 0 || start / 1000 != (start + ms_per_pixel) / 1000;
    put(x, ruler, grey);
    for (uint32_t y = 1; y < kRulerHeight; ++y) put(x, ruler + y, tick ? white : black);
  }
  return strip;
}

bool light_strip_write_png(const LightStrip& strip, const std::string& path, std::string* error) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    *error = "libpng could not start";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    *error = "libpng failed to write " + path;
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, strip.width, strip.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < strip.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(&strip.rgb[size_t(y) * strip.width * 3]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(file) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace tamber_host
