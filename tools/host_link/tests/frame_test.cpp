// Frame checksum, construction, validity and dump; the text forms of channels and payloads.
#include "host_link/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host_link/cli_message.h"
#include "host_link/text.h"

namespace host_link {
namespace {

IntercomFrame frame_from_bytes(const std::vector<uint8_t>& head) {
  IntercomFrame frame{};
  std::memcpy(&frame, head.data(), head.size());
  return frame;
}

TEST(Frame, ChecksumVectors) {
  struct Case {
    const char* name;
    uint8_t channel;
    std::vector<uint8_t> payload;
    uint16_t check;
  };
  const Case cases[] = {
      {"abc on Cli", 4, {'a', 'b', 'c'}, 0x8461},
      {"empty on Input", 0, {}, 0x0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntercomFrame frame{};
    EXPECT_EQ(intercom_build_frame(frame, c.channel, c.payload.data(), c.payload.size()), c.payload.size());
    EXPECT_EQ(intercom_frame_get_checksum(frame), c.check);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&frame);
    EXPECT_EQ(bytes[1022], uint8_t(c.check));  // little-endian on the wire
    EXPECT_EQ(bytes[1023], uint8_t(c.check >> 8));
    EXPECT_TRUE(intercom_frame_is_valid(frame));
  }
  // The header bytes are covered too: the 'abc' vector from raw bytes.
  const IntercomFrame raw = frame_from_bytes({0x04, 0x03, 0x00, 'a', 'b', 'c'});
  EXPECT_EQ(intercom_frame_get_checksum(raw), 0x8461);
}

TEST(Frame, Validity) {
  IntercomFrame zero{};
  EXPECT_TRUE(intercom_frame_is_valid(zero)) << "1024 zero bytes are an empty frame on channel 0";

  IntercomFrame frame{};
  const uint8_t abc[] = {'a', 'b', 'c'};
  intercom_build_frame(frame, 4, abc, sizeof abc);
  frame.data[3] ^= 0xFF;  // behind data_size
  frame.data[1018] ^= 0xFF;
  EXPECT_TRUE(intercom_frame_is_valid(frame));
  EXPECT_EQ(intercom_frame_get_checksum(frame), 0x8461);

  frame.data[1] ^= 0x01;
  EXPECT_FALSE(intercom_frame_is_valid(frame));

  for (const uint16_t size : {uint16_t(1020), uint16_t(1021), uint16_t(0xFFFF)}) {
    SCOPED_TRACE(size);
    IntercomFrame big{};
    big.data_size = intercom_le16(size);
    big.check = intercom_le16(intercom_frame_get_checksum(big));  // a matching check does not help
    EXPECT_FALSE(intercom_frame_is_valid(big));
  }
}

TEST(Frame, BuildClampsAndKeepsTail) {
  std::vector<uint8_t> big(1500, 0x5A);
  IntercomFrame frame;
  std::memset(&frame, 0xEE, sizeof frame);
  EXPECT_EQ(intercom_build_frame(frame, 2, big.data(), big.size()), kFramePayloadMax);
  EXPECT_EQ(intercom_frame_data_size(frame), kFramePayloadMax);
  EXPECT_TRUE(intercom_frame_is_valid(frame));

  EXPECT_EQ(intercom_build_frame(frame, 3, nullptr, 0), 0u);
  EXPECT_EQ(frame.channel_id, 3);
  EXPECT_EQ(intercom_frame_data_size(frame), 0);
  EXPECT_EQ(frame.data[0], 0x5A) << "bytes behind the payload stay as they were";
  EXPECT_TRUE(intercom_frame_is_valid(frame));
}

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

TEST(CliMessage, StatusByte) {
  CliIntercomMessageType type{};
  size_t length = 0;
  cli_intercom_parse_status(0x80 | 17, type, length);
  EXPECT_EQ(type, CliIntercomMessageTypeData);
  EXPECT_EQ(length, 17u);
  cli_intercom_parse_status(0xC0, type, length);
  EXPECT_EQ(type, CliIntercomMessageTypeMAX);
}

}  // namespace
}  // namespace host_link
