// Frames: checksum vectors, validity, building and the dump format.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "intercom/frame.h"
#include "testing/harness.h"
#include "testing/intercom_testing.h"

namespace {

std::vector<uint8_t> bytes_of(const IntercomFrame& frame) {
    const auto* p = reinterpret_cast<const uint8_t*>(&frame);
    return std::vector<uint8_t>(p, p + sizeof frame);
}

TEST(IntercomFrame, ChecksumVectors) {
    // Channel 4, payload 'abc': the check 0x8461 travels as 61 84.
    IntercomFrame frame{};
    EXPECT_EQ(intercom_build_frame(&frame, 4, "abc", 3), 3u);
    EXPECT_EQ(intercom_frame_get_checksum(&frame), 0x8461);
    std::vector<uint8_t> wire = bytes_of(frame);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 6), (std::vector<uint8_t>{4, 3, 0, 'a', 'b', 'c'}));
    EXPECT_EQ(wire[1022], 0x61);
    EXPECT_EQ(wire[1023], 0x84);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));

    // 1024 zero bytes: a valid empty frame on channel 0.
    IntercomFrame zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(intercom_frame_get_checksum(&zero), 0);
    EXPECT_TRUE(intercom_frame_is_valid(&zero));
}

TEST(IntercomFrame, Validity) {
    struct Case {
        uint16_t data_size;
        bool check_matches;
        bool valid;
    };
    const Case cases[] = {
        {0, true, true},      {1019, true, true},  {1019, false, false},
        {1020, true, false},  {0xFFFF, true, false}, {3, false, false},
    };
    for(const Case& c : cases) {
        IntercomFrame frame;
        memset(&frame, 0x5A, sizeof frame);
        frame.channel_id = 1;
        frame.data_size = intercom_le16(c.data_size);
        // The checksum clamps an impossible size instead of reading past the frame.
        uint16_t check = intercom_frame_get_checksum(&frame);
        frame.check = intercom_le16(c.check_matches ? check : uint16_t(check ^ 1));
        EXPECT_EQ(intercom_frame_is_valid(&frame), c.valid) << "size " << c.data_size;
    }
}

TEST(IntercomFrame, BytesBehindThePayloadAreNotCovered) {
    IntercomFrame frame{};
    intercom_build_frame(&frame, 2, "xyz", 3);
    uint16_t check = intercom_le16(frame.check);
    frame.data[3] ^= 0xFF;
    frame.data[1018] ^= 0xFF;
    EXPECT_EQ(intercom_frame_get_checksum(&frame), check);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
    frame.data[2] ^= 0xFF;
    EXPECT_FALSE(intercom_frame_is_valid(&frame));
}

TEST(IntercomFrame, BuildTakesAtMostOnePayload) {
    std::vector<uint8_t> big(1500, 0xC3);
    IntercomFrame frame;
    memset(&frame, 0xEE, sizeof frame);
    EXPECT_EQ(intercom_build_frame(&frame, 8, big.data(), big.size()), 1019u);
    EXPECT_EQ(intercom_le16(frame.data_size), 1019);
    EXPECT_EQ(frame.channel_id, 8);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));

    // Empty: the old payload stays behind, outside the check.
    EXPECT_EQ(intercom_build_frame(&frame, 0, nullptr, 0), 0u);
    EXPECT_EQ(intercom_le16(frame.data_size), 0);
    EXPECT_EQ(frame.data[0], 0xC3);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
}

TEST(IntercomFrame, DumpFormat) {
    IntercomFrame frame;
    for(size_t i = 0; i < sizeof frame.data; i++) frame.data[i] = uint8_t(i);
    frame.channel_id = 7;
    frame.data_size = intercom_le16(2);
    frame.check = intercom_le16(0xBEEF);

    std::string expected = "chan : 7\r\nsize : 2\r\ndata : \r\n";
    char hex[4];
    for(size_t i = 0; i < 1019; i++) {
        if(i > 0 && i % 32 == 0) expected += "\r\n";
        snprintf(hex, sizeof hex, "%02X ", unsigned(uint8_t(i)));
        expected += hex;
    }
    expected += "\r\ncheck: 0xBEEF\r\n";

    std::optional<LogCapture> log; // outlives the runtime, which keeps calling it to the end
    tamber_test_run([&] {
        log.emplace();
        intercom_dump_frame(&frame);
    });
    EXPECT_EQ(log->text(), expected);
    // 31 full rows of 32 bytes and one of 27.
    std::string data = log->text().substr(log->text().find("data : \r\n") + 9);
    data = data.substr(0, data.find("\r\ncheck"));
    size_t rows = 0;
    for(size_t at = 0; at != std::string::npos; at = data.find("\r\n", at + 1)) rows++;
    EXPECT_EQ(rows, 32u);
    EXPECT_EQ(data.size() - data.rfind("\r\n") - 2, 27u * 3);
}

TEST(Frame, DumpLeavesOutTheBytesAChannelHides) {
    IntercomFrame frame{};
    uint8_t payload[100];
    for(size_t i = 0; i < sizeof payload; i++) payload[i] = uint8_t(0xC0 | (i & 0x3F));
    intercom_build_frame(&frame, IntercomChannelIdWifiControl, payload, sizeof payload);
    std::optional<LogCapture> log;
    tamber_test_run([&] {
        log.emplace();
        intercom_dump_hide(IntercomChannelIdWifiControl, 35, 64);
        intercom_dump_frame(&frame);
        intercom_build_frame(&frame, IntercomChannelIdCli, payload, sizeof payload); // other channels show everything
        intercom_dump_frame(&frame);
        frame.check ^= intercom_le16(1); // but not a frame that fails its check: it may be anyone's
        intercom_dump_frame(&frame);
        intercom_dump_hide(IntercomChannelIdWifiControl, 0, 0);
        intercom_dump_frame(&frame); // nothing hidden anywhere: shown
    });
    const std::string& text = log->text();
    const size_t second = text.find("chan : 4");
    ASSERT_NE(second, std::string::npos);
    const std::string hidden = text.substr(0, second);
    EXPECT_NE(hidden.find("C0 C1 C2"), std::string::npos) << "the bytes before the range are shown";
    EXPECT_EQ(hidden.find("E3 E4 E5"), std::string::npos) << "bytes 35 to 37 are not";
    EXPECT_NE(hidden.find("(bytes 35 to 98 of this channel are not shown)"), std::string::npos);
    const size_t third = text.find("chan : 4", second + 1);
    const size_t fourth = text.find("chan : 4", third + 1);
    ASSERT_NE(fourth, std::string::npos);
    EXPECT_NE(text.substr(second, third - second).find("E3 E4 E5"), std::string::npos);
    const std::string invalid = text.substr(third, fourth - third);
    EXPECT_EQ(invalid.find("C0 C1 C2"), std::string::npos);
    EXPECT_NE(invalid.find("(the payload of an invalid frame is not shown)"), std::string::npos);
    EXPECT_NE(text.find("C0 C1 C2", fourth), std::string::npos);
}

} // namespace
