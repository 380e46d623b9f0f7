// The remote shell's messages (cli_intercom/wire.h): what each end accepts and what it sends.
#include "cli_intercom/wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(CliIntercomWire, Decode) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        CliIntercomWireResult result;
        CliIntercomMessageType type;
        size_t length;
    };
    const Case cases[] = {
        {"spawn", {0x00}, CliIntercomWireOk, CliIntercomMessageTypeSpawn, 0},
        {"disconnect", {0x40}, CliIntercomWireOk, CliIntercomMessageTypeDisconnect, 0},
        {"data", {0x82, 'h', 'i'}, CliIntercomWireOk, CliIntercomMessageTypeData, 2},
        {"empty data", {0x80}, CliIntercomWireOk, CliIntercomMessageTypeData, 0},
        {"nothing", {}, CliIntercomWireEmpty, CliIntercomMessageTypeMAX, 0},
        {"one byte short", {0x82, 'h'}, CliIntercomWireLengthMismatch, CliIntercomMessageTypeData, 2},
        {"one byte long", {0x81, 'h', 'i'}, CliIntercomWireLengthMismatch, CliIntercomMessageTypeData, 1},
        {"spawn with payload", {0x01, 'x'}, CliIntercomWireControlWithPayload, CliIntercomMessageTypeSpawn, 1},
        {"disconnect with payload", {0x41, 'x'}, CliIntercomWireControlWithPayload, CliIntercomMessageTypeDisconnect, 1},
        {"fourth type", {0xC0}, CliIntercomWireUnknownType, CliIntercomMessageTypeMAX, 0},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An exact-size copy, so that a read past the message is caught by the sanitizers.
        std::vector<uint8_t> bytes(c.bytes);
        CliIntercomWireMessage message;
        EXPECT_EQ(cli_intercom_wire_decode(bytes.data(), bytes.size(), &message), c.result);
        EXPECT_EQ(message.type, c.type);
        EXPECT_EQ(message.length, c.length);
        if(c.result == CliIntercomWireOk) {
            EXPECT_EQ(message.payload, bytes.data() + 1);
        }
    }
}

TEST(CliIntercomWire, EncodeCutsAt63BytesAndDecodesBack) {
    std::vector<uint8_t> text(100);
    for(size_t i = 0; i < text.size(); i++) text[i] = uint8_t(i);
    uint8_t message[CLI_INTERCOM_MESSAGE_MAX];
    ASSERT_EQ(cli_intercom_wire_encode(CliIntercomMessageTypeData, text.data(), text.size(), message), 64u);
    EXPECT_EQ(message[0], 0xBF);
    CliIntercomWireMessage decoded;
    ASSERT_EQ(cli_intercom_wire_decode(message, 64, &decoded), CliIntercomWireOk);
    EXPECT_EQ(std::vector<uint8_t>(decoded.payload, decoded.payload + decoded.length),
              std::vector<uint8_t>(text.begin(), text.begin() + 63));

    EXPECT_EQ(cli_intercom_wire_encode(CliIntercomMessageTypeDisconnect, nullptr, 0, message), 1u);
    EXPECT_EQ(message[0], 0x40);
}

} // namespace
