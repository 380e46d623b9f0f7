// The command groups' arguments: what a person may type, and what is refused before anything
// reaches the link.
#include <gtest/gtest.h>

#include "../commands.h"

void tamber_host::note(const std::string&) {}

namespace {

TEST(LightsArguments, PresetsColoursAndBrightness) {
  std::string error;
  auto r = tamber_host::lights_parse({"blink", "orange"}, &error);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->preset, StatusLightsPresetBlink);
  EXPECT_EQ(r->color.r, 255);
  EXPECT_EQ(r->color.g, 165);
  EXPECT_EQ(r->color.b, 0);
  r = tamber_host::lights_parse({"static", "#102030"}, &error);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->color.r, 0x10);
  EXPECT_EQ(r->color.b, 0x30);
  r = tamber_host::lights_parse({"rainbow"}, &error);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->preset, StatusLightsPresetRainbowGradient);
  r = tamber_host::lights_parse({"brightness", "50%"}, &error);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->brightness);
  EXPECT_FLOAT_EQ(r->level, 0.5f);

  const std::vector<std::vector<std::string>> refused = {
      {},
      {"sparkle"},
      {"static", "#12345"},
      {"static", "chartreuse"},
      {"static", "red", "green"},
      {"brightness"},
      {"brightness", "1.5"},
      {"brightness", "-0.1"},
      {"brightness", "nan"},
      {"brightness", "101%"},
      {"brightness", "0.5x"},
  };
  for (const auto& args : refused) {
    error.clear();
    EXPECT_FALSE(tamber_host::lights_parse(args, &error)) << testing::PrintToString(args);
    EXPECT_FALSE(error.empty());
  }
}

TEST(InputAndBoardArguments, CountsPathsAndSnapshots) {
  std::string error;
  auto input = tamber_host::input_parse({"watch", "--count", "3"}, &error);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->count, 3u);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"look"}, {"watch", "--count"}, {"watch", "--count", "0"}, {"watch", "--count", "-1"}, {"watch", "x"}}) {
    EXPECT_FALSE(tamber_host::input_parse(args, &error)) << testing::PrintToString(args);
  }
  auto board =
      tamber_host::board_parse({"--world-control", "/tmp/w", "--snapshot", "a.png", "--seconds", "4.2"}, &error);
  ASSERT_TRUE(board);
  EXPECT_EQ(board->world_control, "/tmp/w");
  EXPECT_EQ(board->snapshot, "a.png");
  EXPECT_DOUBLE_EQ(board->seconds, 4.2);
  for (const auto& args : std::vector<std::vector<std::string>>{{"--seconds", "0"},
                                                                {"--seconds", "61"},
                                                                {"--seconds", "nan"},
                                                                {"--ms-per-pixel", "0"},
                                                                {"--snapshot"},
                                                                {"x"}}) {
    EXPECT_FALSE(tamber_host::board_parse(args, &error)) << testing::PrintToString(args);
  }
}

}  // namespace
