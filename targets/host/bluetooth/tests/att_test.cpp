#include <gtest/gtest.h>

#include "bluetooth/att.h"
#include "bluetooth/l2cap.h"

namespace {

using Bytes = std::vector<uint8_t>;

AttPdu decoded(const Bytes& bytes) {
    AttPdu pdu;
    EXPECT_TRUE(att_decode(bytes, &pdu)) << "opcode " << int(bytes.empty() ? 0 : bytes[0]);
    return pdu;
}

// Every PDU the codec knows, as the air carries it, decodes and encodes back to the same bytes.
TEST(Att, PdusRoundTripThroughTheirAirForm) {
    const Bytes pdus[] = {
        {0x01, 0x12, 0x7F, 0x00, 0x01},                                  // Error Response
        {0x02, 0xF7, 0x00}, {0x03, 0x05, 0x02},                          // Exchange MTU
        {0x04, 0x01, 0x00, 0xFF, 0xFF},                                  // Find Information Request
        {0x05, 0x01, 0x0A, 0x00, 0x02, 0x29, 0x0B, 0x00, 0x03, 0x28},    // ... Response, 16-bit
        {0x05, 0x02, 0x0C, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
        {0x06, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28, 0x0F, 0x18},          // Find By Type Value
        {0x07, 0x0A, 0x00, 0x0D, 0x00},
        {0x08, 0x01, 0x00, 0xFF, 0xFF, 0x03, 0x28},                      // Read By Type
        {0x09, 0x07, 0x02, 0x00, 0x02, 0x03, 0x00, 0x00, 0x2A, 0x04, 0x00, 0x02, 0x05, 0x00, 0x01, 0x2A},
        {0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28},                      // Read By Group Type
        {0x11, 0x06, 0x01, 0x00, 0x05, 0x00, 0x00, 0x18, 0x06, 0x00, 0x09, 0x00, 0x01, 0x18},
        {0x0A, 0x03, 0x00}, {0x0B, 'h', 'i'}, {0x0B},                    // Read
        {0x0C, 0x03, 0x00, 0x16, 0x00}, {0x0D, 1, 2},                    // Read Blob
        {0x12, 0x20, 0x00, 'p', 'i', 'n', 'g'}, {0x12, 0x20, 0x00}, {0x13},
        {0x52, 0x20, 0x00, 1},                                           // Write Command
        {0x1B, 0x0E, 0x00, 100}, {0x1D, 0x22, 0x00, 'x'}, {0x1E},
    };
    for(const Bytes& bytes : pdus) EXPECT_EQ(att_encode(decoded(bytes)), bytes) << att_opcode_name(bytes[0]);
    const AttPdu group = decoded(pdus[11]);
    ASSERT_EQ(group.data.size(), 2u);
    EXPECT_EQ(group.data[1].handle, 6);
    EXPECT_EQ(group.data[1].end, 9);
    EXPECT_EQ(group.data[1].value, (Bytes{0x01, 0x18}));
    const AttPdu error = decoded(pdus[0]);
    EXPECT_EQ(error.request_opcode, AttOpWriteRequest);
    EXPECT_EQ(error.handle, 0x7F);
    EXPECT_EQ(error.error, AttErrorInvalidHandle);
}

TEST(Att, MalformedPdusAreRefused) {
    const Bytes pdus[] = {
        {},
        {0x01, 0x12, 0x7F, 0x00},                   // error response one byte short
        {0x02, 0xF7},                               // MTU short
        {0x02, 0xF7, 0x00, 0x00},                   // MTU long
        {0x05, 0x03, 0x0A, 0x00, 0x02, 0x29},       // unknown information format
        {0x05, 0x01},                               // no entries
        {0x05, 0x01, 0x0A, 0x00, 0x02},             // a partial entry
        {0x07, 0x0A, 0x00, 0x0D},                   // partial range
        {0x08, 0x01, 0x00, 0xFF, 0xFF, 0x03},       // UUID of 1 byte
        {0x10, 0x01, 0x00, 0xFF, 0xFF, 1, 2, 3, 4}, // UUID of 4 bytes
        {0x09, 0x01, 0x02, 0x00},                   // entry shorter than its handle
        {0x09, 0x07, 0x02, 0x00, 0x02, 0x03},       // entries of uneven size
        {0x11, 0x03, 0x01, 0x00, 0x05},             // group entry without an end
        {0x0A, 0x03},                               // read without a whole handle
        {0x0C, 0x03, 0x00, 0x16},
        {0x12, 0x20},                               // write without a whole handle
        {0x13, 0x00},                               // write response with parameters
        {0x1E, 0x00},
    };
    for(const Bytes& bytes : pdus) {
        AttPdu pdu;
        EXPECT_FALSE(att_decode(bytes, &pdu)) << (bytes.empty() ? "empty" : att_opcode_name(bytes[0]));
    }
}

TEST(Att, UuidsReadAndPrintInTheirTextForms) {
    AttUuid uuid;
    ASSERT_TRUE(att_uuid_parse("6E400002-B5A3-F393-E0A9-E50E24DCCA9E", &uuid));
    EXPECT_EQ(uuid.size, 16);
    EXPECT_EQ(uuid.bytes[0], 0x9E) << "least significant first";
    EXPECT_EQ(att_uuid_text(uuid), "6E400002-B5A3-F393-E0A9-E50E24DCCA9E");
    ASSERT_TRUE(att_uuid_parse("2a19", &uuid));
    EXPECT_EQ(uuid, att_uuid16(0x2A19));
    EXPECT_EQ(att_uuid_text(uuid), "2A19");
    for(const char* bad : {"", "2A1", "2A19F", "6E400002B5A3F393E0A9E50E24DCCA9E", "6E400002-B5A3-F393-E0A9-E50E24DCCA9G",
                           "6E4000-02B5A3-F393-E0A9-E50E24DCCA9E"})
        EXPECT_FALSE(att_uuid_parse(bad, &uuid)) << bad;
}

TEST(L2cap, FramesCarryTheirLengthAndChannel) {
    const Bytes frame = l2cap_encode(L2CAP_CID_ATT, {0x0A, 0x03, 0x00});
    EXPECT_EQ(frame, (Bytes{0x03, 0x00, 0x04, 0x00, 0x0A, 0x03, 0x00}));
    uint16_t cid = 0;
    Bytes payload;
    ASSERT_TRUE(l2cap_decode(frame.data(), frame.size(), &cid, &payload));
    EXPECT_EQ(cid, L2CAP_CID_ATT);
    EXPECT_EQ(payload, (Bytes{0x0A, 0x03, 0x00}));
    EXPECT_FALSE(l2cap_decode(frame.data(), frame.size() - 1, &cid, &payload)) << "length disagrees";
    EXPECT_FALSE(l2cap_decode(frame.data(), 3, &cid, &payload)) << "no whole header";
}

} // namespace
