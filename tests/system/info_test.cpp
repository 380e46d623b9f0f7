// Device and NWP information as the host sees them: the "device_info" command and channel 9.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "firmware_testing.h"
#include "host_link/wifi_client.h"
#include "nwp/nwp_host.h"
#include "sl_info/wire.h"
#include "vexo_hal/host.h"
#include "world/world.h"

namespace {

// rfind at position 0 is a prefix test. getline removes the newline but keeps the carriage return,
// which is why the expected lines end in "\r".
std::vector<std::string> device_info_lines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    while(std::getline(in, line)) {
        if(line.rfind("sl_", 0) == 0) lines.push_back(line);
    }
    return lines;
}

class InfoTest : public ::testing::Test {
protected:
    // Every test in the fixture starts from a reset world with the same identity.
    void SetUp() override {
        world_reset();
        nwp_host_set_identity("info-test-device");
    }
    // Restores a responsive NWP so a test that silenced it does not affect the next one.
    void TearDown() override { nwp_host_set_responsive(true); }
};

TEST_F(InfoTest, DeviceInfoWithAnNwpThatNeverAnswers) {
    nwp_host_set_responsive(false);
    FirmwareTest firmware;
    std::string output;
    firmware_test_run(firmware, [&](FirmwareTest& fw) {
        RemoteShell shell(fw);
        ASSERT_TRUE(shell.open());
        ASSERT_TRUE(shell.type("device_info\r"));
        // The long timeout leaves room for each NWP query to fail before the last line is printed.
        ASSERT_TRUE(shell.read_until("sl_mbr_variant", 20000));
        shell.read_for(100);
        output = shell.output;
    });
    std::vector<std::string> lines = device_info_lines(output);
    // All 26 lines are still printed. Rows 10 to 12 fall back to "unknown" instead of being left
    // out.
    ASSERT_EQ(lines.size(), 26u) << output;
    for(size_t row : {10, 11, 12}) {
        EXPECT_NE(lines[row].find(": unknown"), std::string::npos) << lines[row];
    }
    // "%-30s: %s": the key padded to 30 columns.
    EXPECT_EQ(lines[10].rfind("sl_wifi_mac                   : unknown\r", 0), 0u) << lines[10];
    EXPECT_EQ(lines[25].rfind("sl_mbr_variant                : 00\r", 0), 0u) << lines[25];
    size_t errors = 0;
    // Counts occurrences by restarting each search one character past the previous match.
    for(size_t at = firmware.log.find("Failed to get NWP info"); at != std::string::npos;
        at = firmware.log.find("Failed to get NWP info", at + 1)) {
        errors++;
    }
    EXPECT_EQ(errors, 2u) << "one per enumeration: channel 9's at boot and the command's";
    EXPECT_NE(firmware.log.find("[E][VexoHalInfo]"), std::string::npos);
    EXPECT_NE(firmware.log.find("Failed to initialise Wifi: 7"), std::string::npos);
}

TEST_F(InfoTest, ChannelNineSendsEveryPropertyOnceWithTheLastFlagged) {
    // Two bytes are set in an otherwise zeroed record. The expected sl_mbr_variant of "3c" below
    // matches the second one in two hex digits.
    uint8_t record[496] = {};
    record[337] = 0x80;
    record[404] = 0x3c;
    ASSERT_TRUE(vexo_hal_host_set_boot_record(record, sizeof record));
    FirmwareTest firmware;
    std::vector<SlInfoIntercomFrame> frames;
    firmware_test_run(firmware, [&](FirmwareTest& fw) {
        PeerTransport transport(fw.intercom);
        host_link::Link link(transport);
        ASSERT_TRUE(link.sync());
        // Only once the host declares the channel ready can the firmware send. The loop then takes
        // frames until a receive fails after 5000 ms.
        ASSERT_TRUE(link.declare_ready(IntercomChannelIdSlInfo));
        for(;;) {
            std::vector<uint8_t> message;
            if(link.receive(IntercomChannelIdSlInfo, sizeof(SlInfoIntercomFrame), message, 5000) != host_link::RxStatus::Ok) {
                break;
            }
            SlInfoIntercomFrame frame;
            memcpy(&frame, message.data(), sizeof frame);
            frames.push_back(frame);
        }
    });
    ASSERT_EQ(frames.size(), 26u);
    // Only the frame at index 25, the last, may carry is_last.
    for(size_t i = 0; i < frames.size(); i++) EXPECT_EQ(frames[i].is_last, i == 25 ? 1 : 0) << frames[i].key;
    // Returns "(missing)" for an absent key, so a failed expectation names what was not sent.
    auto value = [&](const char* key) -> std::string {
        for(const SlInfoIntercomFrame& f : frames) {
            if(strcmp(f.key, key) == 0) return f.value;
        }
        return "(missing)";
    };
    sl_mac_address_t mac = nwp_host_wifi_mac();
    EXPECT_EQ(value("sl_wifi_mac"), host_link::wifi_mac_text(mac.octet));
    uint8_t ble[6];
    nwp_host_ble_address(ble);
    // The address is kept least significant byte first. Reversing it lets the same text helper as
    // the Wi-Fi MAC print it most significant first.
    const uint8_t ble_msb_first[6] = {ble[5], ble[4], ble[3], ble[2], ble[1], ble[0]};
    EXPECT_EQ(value("sl_ble_mac"), host_link::wifi_mac_text(ble_msb_first));
    EXPECT_EQ(value("sl_nwp_firmware"), "b0.2.12.5.3.0.4");
    EXPECT_EQ(value("sl_nwp_antirollback"), "true");
    EXPECT_EQ(value("sl_nwp_secureboot"), "false");
    EXPECT_EQ(value("sl_mbr_variant"), "3c");
    EXPECT_NE(firmware.log.find("Info sent"), std::string::npos);
}

// The same identity always yields the same Wi-Fi address, and a different identity yields a
// different one.
TEST(DeviceIdentity, AddressesFollowTheIdentity) {
    nwp_host_set_identity("device-a");
    sl_mac_address_t a = nwp_host_wifi_mac();
    nwp_host_set_identity("device-b");
    sl_mac_address_t b = nwp_host_wifi_mac();
    nwp_host_set_identity("device-a");
    sl_mac_address_t again = nwp_host_wifi_mac();
    EXPECT_NE(memcmp(a.octet, b.octet, 6), 0);
    EXPECT_EQ(memcmp(a.octet, again.octet, 6), 0);
    uint8_t ble[6];
    nwp_host_ble_address(ble);
    // ble[5] is the most significant byte. 0xC0 masks its top two bits.
    EXPECT_EQ(ble[5] & 0xC0, 0xC0) << "a static random address, sent least significant byte first";
}

} // namespace
