// Device information: the 26 pairs, the boot record's bits, the address and version texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sl_rps/sl_rps.h"
#include "testing/harness.h"
#include "vexo_hal/info.h"

namespace {

struct Pair {
    std::string key;
    std::string value;
    bool last;
};

std::vector<Pair> emit(const VexoHalInfo917Mbr& mbr) {
    std::vector<Pair> pairs;
    VexoHalInfoNwp nwp{vexo_string_alloc_set_str("b0.2.12.5.3.0.4"), vexo_string_alloc_set_str("unknown"),
                       vexo_string_alloc_set_str("02:00:00:00:00:01")};
    vexo_hal_info_emit(
        &mbr, &nwp,
        [](const char* key, const char* value, bool last, void* context) {
            static_cast<std::vector<Pair>*>(context)->push_back({key, value, last});
        },
        '_', &pairs);
    vexo_string_free(nwp.firmware_version);
    vexo_string_free(nwp.mac_ble);
    vexo_string_free(nwp.mac_wifi);
    return pairs;
}

std::string value_of(const std::vector<Pair>& pairs, const std::string& key) {
    for(const Pair& p : pairs) {
        if(p.key == key) return p.value;
    }
    return "(missing)";
}

TEST(DeviceInfo, TwentySixPairsInOrderOnlyTheLastFlagged) {
    tamber_test_run([] {
        VexoHalInfo917Mbr mbr{};
        std::vector<Pair> pairs = emit(mbr);
        const char* const keys[] = {
            "sl_firmware_commit", "sl_firmware_commit_dirty", "sl_firmware_branch", "sl_firmware_version",
            "sl_firmware_builddate", "sl_firmware_target", "sl_firmware_api_major", "sl_firmware_api_minor",
            "sl_firmware_origin_fork", "sl_firmware_origin_git", "sl_wifi_mac", "sl_ble_mac", "sl_nwp_firmware",
            "sl_nwp_antirollback", "sl_nwp_signature", "sl_nwp_encrypt", "sl_nwp_secureboot", "sl_m4_antirollback",
            "sl_m4_signature", "sl_m4_encrypt", "sl_m4_secureboot", "sl_m4_encryptionmode", "sl_m4_accessfromtass",
            "sl_m4_debug", "sl_nwp_debug", "sl_mbr_variant",
        };
        ASSERT_EQ(pairs.size(), std::size(keys));
        for(size_t i = 0; i < pairs.size(); i++) {
            EXPECT_EQ(pairs[i].key, keys[i]);
            EXPECT_EQ(pairs[i].last, i + 1 == pairs.size()) << keys[i];
        }
        // A host build without a boot record: nothing on, debug open, variant 00.
        EXPECT_EQ(value_of(pairs, "sl_nwp_encrypt"), "none");
        EXPECT_EQ(value_of(pairs, "sl_m4_secureboot"), "false");
        EXPECT_EQ(value_of(pairs, "sl_m4_debug"), "true");
        EXPECT_EQ(value_of(pairs, "sl_mbr_variant"), "00");
        EXPECT_EQ(value_of(pairs, "sl_firmware_api_major"), "0");
    });
}

TEST(DeviceInfo, BootRecordBitsReadAsTheirRows) {
    struct Case {
        size_t byte;
        uint8_t value;
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {337, 0x80, "sl_nwp_antirollback", "true"},
        {337, 0x80, "sl_nwp_secureboot", "false"},
        {337, 0x40, "sl_nwp_secureboot", "true"},
        {338, 0x01, "sl_nwp_signature", "true"},
        {338, 0x02, "sl_m4_antirollback", "true"},
        {338, 0x04, "sl_m4_signature", "true"},
        {343, 0x02, "sl_nwp_encrypt", "ctr"},
        {343, 0x04, "sl_nwp_encrypt", "xts"},
        {343, 0x06, "sl_nwp_encrypt", "unknown"},
        {343, 0xF9, "sl_nwp_encrypt", "none"},
        {345, 0x10, "sl_m4_secureboot", "true"},
        {345, 0x20, "sl_m4_encrypt", "true"},
        {351, 0x10, "sl_nwp_debug", "false"},
        {354, 0x04, "sl_m4_debug", "false"},
        {354, 0x10, "sl_m4_accessfromtass", "false"},
        {357, 0x30, "sl_m4_encryptionmode", "unknown"},
        {357, 0x10, "sl_m4_encryptionmode", "ctr"},
        {404, 0xA5, "sl_mbr_variant", "a5"},
    };
    tamber_test_run([&] {
        for(const Case& c : cases) {
            VexoHalInfo917Mbr mbr{};
            mbr.bytes[c.byte] = c.value;
            EXPECT_EQ(value_of(emit(mbr), c.key), c.expected) << "byte " << c.byte << " = " << int(c.value);
        }
    });
}

TEST(DeviceInfo, AddressAndVersionTexts) {
    tamber_test_run([] {
        VexoString* text = vexo_string_alloc();
        const uint8_t received[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
        vexo_hal_info_format_ble_address(text, received);
        EXPECT_STREQ(vexo_string_get_cstr(text), "66:55:44:33:22:11");
        SlRpsNwpVersion version{2, 12, 3, 4, 5, 0, 0xB, 0};
        sl_rps_format_nwp_version(text, &version);
        EXPECT_STREQ(vexo_string_get_cstr(text), "b0.2.12.5.3.0.4");
        vexo_string_free(text);
    });
}

} // namespace
