// Conversions between the platform's Wi-Fi values and the channel's.
#include "wifi/wifi_backend_util.h"

#include <cstring>

#include "vexo/core/check.h"

WifiStatus wifi_decode_sl_status(sl_status_t status) {
    switch(status) {
    case SL_STATUS_OK: return WifiStatusOk;
    case SL_STATUS_WIFI_SCAN_NOT_POSSIBLE: return WifiStatusScanNotPossible;
    case SL_STATUS_WIFI_NO_AP_FOUND: return WifiStatusAccessPointNotFound;
    case SL_STATUS_WIFI_AUTHENTICATION_FAILED:
    case SL_STATUS_WIFI_HANDSHAKE_FAILED: return WifiStatusAuthenticationFailed;
    default: return WifiStatusError;
    }
}

sl_wifi_security_t wifi_encode_security_mode(WifiSecurityMode mode) {
    switch(mode) {
    case WifiSecurityModeOpen: return SL_WIFI_OPEN;
    case WifiSecurityModeWpa: return SL_WIFI_WPA;
    case WifiSecurityModeWpa2: return SL_WIFI_WPA2;
    case WifiSecurityModeWep: return SL_WIFI_WEP;
    case WifiSecurityModeWpaWpa2Mixed: return SL_WIFI_WPA_WPA2_MIXED;
    case WifiSecurityModeWpa3: return SL_WIFI_WPA3;
    case WifiSecurityModeWpa3Transition: return SL_WIFI_WPA3_TRANSITION;
    case WifiSecurityModeUnsupported: return SL_WIFI_OPEN;
    default: break;
    }
    vexo_crash("Invalid WifiSecurityMode value");
}

WifiSecurityMode wifi_decode_security_mode(sl_wifi_security_t security) {
    switch(security) {
    case SL_WIFI_OPEN: return WifiSecurityModeOpen;
    case SL_WIFI_WPA: return WifiSecurityModeWpa;
    case SL_WIFI_WPA2: return WifiSecurityModeWpa2;
    case SL_WIFI_WEP: return WifiSecurityModeWep;
    case SL_WIFI_WPA_WPA2_MIXED: return WifiSecurityModeWpaWpa2Mixed;
    case SL_WIFI_WPA3: return WifiSecurityModeWpa3;
    case SL_WIFI_WPA3_TRANSITION: return WifiSecurityModeWpa3Transition;
    case SL_WIFI_WPA_ENTERPRISE:
    case SL_WIFI_WPA2_ENTERPRISE:
    case SL_WIFI_WPA3_ENTERPRISE:
    case SL_WIFI_WPA3_TRANSITION_ENTERPRISE: return WifiSecurityModeUnsupported;
    }
    vexo_crash("Invalid sl_wifi_security_t value");
}

void wifi_encode_ssid(sl_wifi_ssid_t* ssid, const char* text) {
    // 32 bytes with the terminator: 31 characters at most.
    size_t length = strnlen(text, sizeof ssid->value - 1);
    memset(ssid->value, 0, sizeof ssid->value);
    memcpy(ssid->value, text, length);
    ssid->length = uint8_t(length);
}
