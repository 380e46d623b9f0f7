// The host's own frame text (the dump) and the text forms of channels and payloads; the
// wire format itself is tested with the firmware (intercom/tests/frame_test.cpp).
#include "host_link/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host_link/text.h"

namespace host_link {
namespace {

TEST(Frame, DumpHas1019BytesIn32Rows) {
  IntercomFrame frame{};
  const uint8_t payload[] = {0xAB, 0x01};
  intercom_build_frame(frame, 4, payload, sizeof payload);
  const std::string dump = intercom_dump_frame(frame);
  EXPECT_EQ(dump.rfind("chan : 4\r\nsize : 2\r\ndata : \r\nAB 01 00 ", 0), 0u);
  char tail[32];
  std::snprintf(tail, sizeof tail, "\r\ncheck: 0x%04X\r\n", intercom_frame_check(frame));
  EXPECT_EQ(dump.substr(dump.size() - std::strlen(tail)), tail);

  const std::string body = dump.substr(std::strlen("chan : 4\r\nsize : 2\r\ndata : \r\n"),
                                       dump.size() - std::strlen("chan : 4\r\nsize : 2\r\ndata : \r\n") - std::strlen(tail));
  std::vector<std::string> rows;
  for (size_t pos = 0;;) {
    const size_t end = body.find("\r\n", pos);
    rows.push_back(body.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  ASSERT_EQ(rows.size(), 32u);
  for (size_t i = 0; i < 31; ++i) EXPECT_EQ(rows[i].size(), 32u * 3) << i;
  EXPECT_EQ(rows[31].size(), 27u * 3);
}

TEST(Frame, ChannelNames) {
  EXPECT_STREQ(intercom_channel_id_name(IntercomChannelIdInput), "Input");
  EXPECT_STREQ(intercom_channel_id_name(IntercomChannelIdCli), "Cli");
  EXPECT_STREQ(intercom_channel_id_name(IntercomChannelIdMeta), "Meta");
  EXPECT_STREQ(intercom_channel_id_name(12), "Unknown");
  EXPECT_STREQ(intercom_channel_id_name(255), "Unknown");
}

TEST(Text, ChannelParse) {
  struct Case {
    const char* text;
    bool ok;
    uint8_t id;
  };
  const Case cases[] = {
      {"4", true, 4},      {"11", true, 11},       {"wifi", true, 1}, {"WifiData", true, 2},
      {"META", true, 11},  {"12", false, 0},       {"", false, 0},    {"Unknown", false, 0},
      {"1x", false, 0},    {"999999999999", false, 0}, {"-1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t id = 0xFF;
    EXPECT_EQ(channel_id_parse(c.text, id), c.ok);
    if (c.ok) {
      EXPECT_EQ(id, c.id);
    }
  }
}

TEST(Text, HexParse) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"", true, {}},
      {"00ff7A", true, {0x00, 0xFF, 0x7A}},
      {" 01 02\t03 ", true, {1, 2, 3}},
      {"abc", false, {}},
      {"0 1", false, {}},
      {"0x01", false, {}},
      {"zz", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(hex_parse(c.text, bytes), c.ok);
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

TEST(Text, FrameDescribe) {
  const uint8_t data[] = {0x80 | 1, 'a'};
  EXPECT_EQ(frame_describe(IntercomChannelIdCli, data, sizeof data), "Cli (4) 2 bytes: 81 61");
  const uint8_t marker[] = {IntercomMetaTypeChannelReady, IntercomChannelIdWifiControl};
  EXPECT_EQ(frame_describe(IntercomChannelIdMeta, marker, sizeof marker), "Meta (11) 2 bytes: 00 01  [ready: Wifi]");
  EXPECT_EQ(frame_describe(12, nullptr, 0), "Unknown (12) 0 bytes:");
}

}  // namespace
}  // namespace host_link
