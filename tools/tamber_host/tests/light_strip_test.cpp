// The light's PNG strip: colours land at their times, dim colours get a visible hue band, and
// the file reads back as written.
#include <gtest/gtest.h>

#include <png.h>

#include "../light_strip.h"
#include "temp_dir.h"

namespace {

using tamber_host::LightSample;
using tamber_host::LightStrip;

std::array<int, 3> pixel(const LightStrip& strip, uint32_t x, uint32_t y) {
  const uint8_t* p = &strip.rgb[(size_t(y) * strip.width + x) * 3];
  return {p[0], p[1], p[2]};
}

TEST(LightStrip, ColoursAtTheirTimesWithTheHueBelowAndASecondRuler) {
  // Black until 100 ms, dim blue until 2000 ms, then red.
  const std::vector<LightSample> samples = {{0, 0, 0, 0}, {100, 0, 0, 16}, {2000, 255, 0, 0}};
  tamber_host::LightStripOptions options;
  options.from_ms = 0;
  options.to_ms = 3000;
  options.ms_per_pixel = 10;
  options.band_height = 4;
  const LightStrip strip = tamber_host::light_strip_render(samples, options);
  ASSERT_EQ(strip.width, 300u);
  ASSERT_EQ(strip.height, 4u * 2 + 2 + 6);
  EXPECT_EQ(pixel(strip, 5, 0), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(pixel(strip, 10, 0), (std::array<int, 3>{0, 0, 16}));
  EXPECT_EQ(pixel(strip, 10, 6), (std::array<int, 3>{0, 0, 255})) << "the hue band at full brightness";
  EXPECT_EQ(pixel(strip, 199, 3), (std::array<int, 3>{0, 0, 16}));
  EXPECT_EQ(pixel(strip, 200, 3), (std::array<int, 3>{255, 0, 0}));
  const uint32_t tick_row = strip.height - 1;
  EXPECT_EQ(pixel(strip, 99, tick_row), (std::array<int, 3>{255, 255, 255})) << "the second ends in pixel 99";
  EXPECT_EQ(pixel(strip, 50, tick_row), (std::array<int, 3>{0, 0, 0}));
}

TEST(LightStrip, WritesAPngThatReadsBack) {
  host_link::test::TempDir dir;
  const std::vector<LightSample> samples = {{0, 10, 20, 30}, {40, 200, 100, 0}};
  tamber_host::LightStripOptions options;
  options.to_ms = 80;
  options.ms_per_pixel = 8;
  const LightStrip strip = tamber_host::light_strip_render(samples, options);
  const std::string path = dir / "strip.png";
  std::string error;
  ASSERT_TRUE(tamber_host::light_strip_write_png(strip, path, &error)) << error;

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> back(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr));
  EXPECT_EQ(image.width, strip.width);
  EXPECT_EQ(image.height, strip.height);
  EXPECT_EQ(back, strip.rgb);

  EXPECT_FALSE(tamber_host::light_strip_write_png(strip, dir / "no/such/dir.png", &error));
  EXPECT_NE(error.find("cannot write"), std::string::npos);
}

}  // namespace
