// The conversions between the platform's Wi-Fi values and the channel's.
#include <gtest/gtest.h>

#include <cstring>

#include "wifi/wifi_backend_util.h"

namespace {

TEST(WifiBackendUtil, StatusesDecodeToTheFiveTheHostSees) {
    const std::pair<sl_status_t, WifiStatus> cases[] = {
        {0, WifiStatusOk},
        {0x10002, WifiStatusScanNotPossible},
        {0x10003, WifiStatusAccessPointNotFound},
        {0x10008, WifiStatusAuthenticationFailed},
        {0x10028, WifiStatusAuthenticationFailed},
        {5, WifiStatusError},
        {0x10004, WifiStatusError},
        {0xFFFFFFFF, WifiStatusError},
    };
    for(auto [status, expected] : cases) EXPECT_EQ(wifi_decode_sl_status(status), expected) << std::hex << status;
}

TEST(WifiBackendUtil, SecurityModesMapBothWays) {
    const std::pair<WifiSecurityMode, sl_wifi_security_t> encode[] = {
        {WifiSecurityModeOpen, SL_WIFI_OPEN}, {WifiSecurityModeWpa, SL_WIFI_WPA}, {WifiSecurityModeWpa2, SL_WIFI_WPA2},
        {WifiSecurityModeWep, SL_WIFI_WEP}, {WifiSecurityModeWpaWpa2Mixed, SL_WIFI_WPA_WPA2_MIXED},
        {WifiSecurityModeWpa3, SL_WIFI_WPA3}, {WifiSecurityModeWpa3Transition, SL_WIFI_WPA3_TRANSITION},
        {WifiSecurityModeUnsupported, SL_WIFI_OPEN},
    };
    for(auto [mode, security] : encode) {
        EXPECT_EQ(wifi_encode_security_mode(mode), security) << int(mode);
        if(mode != WifiSecurityModeUnsupported) {
            EXPECT_EQ(wifi_decode_security_mode(security), mode);
        }
    }
    for(sl_wifi_security_t enterprise : {SL_WIFI_WPA_ENTERPRISE, SL_WIFI_WPA2_ENTERPRISE, SL_WIFI_WPA3_ENTERPRISE,
                                         SL_WIFI_WPA3_TRANSITION_ENTERPRISE}) {
        EXPECT_EQ(wifi_decode_security_mode(enterprise), WifiSecurityModeUnsupported);
    }
}

TEST(WifiBackendUtilDeathTest, ValuesOutOfRangeStopTheSystem) {
    EXPECT_DEATH(wifi_encode_security_mode(WifiSecurityModeMax), "Invalid WifiSecurityMode value");
    EXPECT_DEATH(wifi_decode_security_mode(sl_wifi_security_t(11)), "Invalid sl_wifi_security_t value");
}

TEST(WifiBackendUtil, SsidKeepsAtMost31Characters) {
    struct Case {
        const char* text;
        uint8_t length;
    };
    const Case cases[] = {{"", 0}, {"Home", 4}, {"1234567890123456789012345678901", 31},
                          {"12345678901234567890123456789012", 31}};
    for(const Case& c : cases) {
        sl_wifi_ssid_t ssid;
        memset(&ssid, 0xAA, sizeof ssid);
        wifi_encode_ssid(&ssid, c.text);
        EXPECT_EQ(ssid.length, c.length) << c.text;
        EXPECT_EQ(memcmp(ssid.value, c.text, c.length), 0);
        for(size_t i = c.length; i < sizeof ssid.value; i++) EXPECT_EQ(ssid.value[i], 0);
    }
    // A field without a terminator is read no further than 31 bytes.
    char field[31];
    memset(field, 'x', sizeof field);
    sl_wifi_ssid_t ssid;
    wifi_encode_ssid(&ssid, field);
    EXPECT_EQ(ssid.length, 31);
}

} // namespace
