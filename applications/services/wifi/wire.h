// The Wi-Fi control channel's messages (intercom channel 1), one definition for the firmware
// and the host tools: the 100-byte request, the 1016-byte response and its parts.
//
// Header-only and free of the runtime. Multi-byte fields are little-endian on the wire; read and
// write them through wifi_wire_le32 / wifi_wire_le16.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

enum WifiRequestType : uint8_t {
    WifiRequestTypeInit = 0,
    WifiRequestTypeScan = 1,
    WifiRequestTypeConnect = 2,
    WifiRequestTypeDisconnect = 3,
    WifiRequestTypeBackendInfo = 4, // link reports; never a request
    WifiRequestTypeMax = 5,
};

enum WifiStatus : uint8_t {
    WifiStatusOk = 0,
    WifiStatusError = 1,
    WifiStatusTimeout = 2,
    WifiStatusAlreadyConnected = 3,
    WifiStatusAlreadyDisconnected = 4,
    WifiStatusScanNotPossible = 5,
    WifiStatusAccessPointNotFound = 6,
    WifiStatusAuthenticationFailed = 7,
    WifiStatusConfigurationFailed = 8,
    WifiStatusMax = 9,
};

enum WifiSecurityMode : uint8_t {
    WifiSecurityModeOpen = 0,
    WifiSecurityModeWpa = 1,
    WifiSecurityModeWpa2 = 2,
    WifiSecurityModeWep = 3,
    WifiSecurityModeWpaWpa2Mixed = 4,
    WifiSecurityModeWpa3 = 5,
    WifiSecurityModeWpa3Transition = 6,
    WifiSecurityModeUnsupported = 7,
    WifiSecurityModeMax = 8,
};

enum WifiBackendState : uint8_t {
    WifiBackendStateDisconnected = 0,
    WifiBackendStateConnected = 1,
    WifiBackendStateReconnecting = 2,
    WifiBackendStateMax = 3,
};

constexpr size_t WIFI_SSID_SIZE = 34;       // text, NUL-terminated
constexpr size_t WIFI_PASSPHRASE_SIZE = 64; // NUL-terminated unless all 64 bytes are used
constexpr size_t WIFI_REQUEST_SIZE = 100;
constexpr size_t WIFI_RESPONSE_SIZE = 1016;
constexpr size_t WIFI_SCAN_RESULTS_MAX = 28;

struct __attribute__((packed)) WifiCredentials {
    char ssid[WIFI_SSID_SIZE];
    char passphrase[WIFI_PASSPHRASE_SIZE];
    uint8_t security_mode; // WifiSecurityMode
};

struct __attribute__((packed)) WifiConnectRequest {
    WifiCredentials credentials;
};

// Host to firmware, exactly 100 bytes, one per intercom frame.
struct __attribute__((packed)) WifiRequest {
    uint8_t type; // WifiRequestType
    WifiConnectRequest connect_request; // Connect only; other types ignore it
};
static_assert(sizeof(WifiRequest) == WIFI_REQUEST_SIZE);
static_assert(offsetof(WifiRequest, type) == 0);
static_assert(offsetof(WifiRequest, connect_request.credentials.ssid) == 1);
static_assert(offsetof(WifiRequest, connect_request.credentials.passphrase) == 35);
static_assert(offsetof(WifiRequest, connect_request.credentials.security_mode) == 99);

struct __attribute__((packed)) WifiScanResult {
    char ssid[WIFI_SSID_SIZE];
    uint8_t security_mode; // WifiSecurityMode
    uint8_t rssi;          // as the NWP reports it: the magnitude of the dBm value
};
static_assert(sizeof(WifiScanResult) == 36);
static_assert(offsetof(WifiScanResult, security_mode) == 34);
static_assert(offsetof(WifiScanResult, rssi) == 35);

struct __attribute__((packed)) WifiScanResults {
    WifiScanResult data[WIFI_SCAN_RESULTS_MAX];
    uint8_t count;
    uint8_t reserved[3];
};
static_assert(sizeof(WifiScanResults) == 1012);
static_assert(offsetof(WifiScanResults, count) == 1008);

// A link report: sent every 15 s while associated, and after every association change.
struct __attribute__((packed)) WifiBackendInfo {
    uint8_t state; // WifiBackendState
    uint8_t bssid[6];
    uint8_t reserved;
    int32_t rssi;     // little-endian, as the NWP reports it (dBm)
    uint16_t channel; // little-endian
};
static_assert(sizeof(WifiBackendInfo) == 14);
static_assert(offsetof(WifiBackendInfo, bssid) == 1);
static_assert(offsetof(WifiBackendInfo, rssi) == 8);
static_assert(offsetof(WifiBackendInfo, channel) == 12);

// Firmware to host, always exactly 1016 bytes, unused bytes zero.
struct __attribute__((packed)) WifiResponse {
    uint8_t type;   // the WifiRequestType answered; WifiRequestTypeBackendInfo for a link report
    uint8_t status; // WifiStatus
    uint8_t reserved[2];
    union __attribute__((packed)) {
        uint8_t hw_address[6];       // Init
        WifiScanResults scan_results; // Scan
        WifiBackendInfo backend_info; // link report
        uint8_t raw[1012];
    };
};
static_assert(sizeof(WifiResponse) == WIFI_RESPONSE_SIZE);
static_assert(offsetof(WifiResponse, status) == 1);
static_assert(offsetof(WifiResponse, hw_address) == 4);
static_assert(offsetof(WifiResponse, scan_results) == 4);
static_assert(offsetof(WifiResponse, scan_results.data[1]) == 40);
static_assert(offsetof(WifiResponse, scan_results.count) == 1012);
static_assert(offsetof(WifiResponse, backend_info.state) == 4);
static_assert(offsetof(WifiResponse, backend_info.bssid) == 5);
static_assert(offsetof(WifiResponse, backend_info.rssi) == 12);
static_assert(offsetof(WifiResponse, backend_info.channel) == 16);

constexpr uint32_t wifi_wire_le32(uint32_t value) {
    if constexpr(std::endian::native == std::endian::little) {
        return value;
    } else {
        return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
    }
}

constexpr uint16_t wifi_wire_le16(uint16_t value) {
    if constexpr(std::endian::native == std::endian::little) {
        return value;
    } else {
        return uint16_t((value >> 8) | (value << 8));
    }
}

inline constexpr const char* WIFI_STATUS_NAMES[WifiStatusMax] = {
    "Ok", "Error", "Timeout", "AlreadyConnected", "AlreadyDisconnected", "ScanNotPossible",
    "AccessPointNotFound", "AuthenticationFailed", "ConfigurationFailed",
};
inline constexpr const char* WIFI_SECURITY_MODE_NAMES[WifiSecurityModeMax] = {
    "Open", "Wpa", "Wpa2", "Wep", "WpaWpa2Mixed", "Wpa3", "Wpa3Transition", "Unsupported",
};
inline constexpr const char* WIFI_BACKEND_STATE_NAMES[WifiBackendStateMax] = {
    "Disconnected", "Connected", "Reconnecting",
};

constexpr const char* wifi_wire_status_name(unsigned status) {
    return status < WifiStatusMax ? WIFI_STATUS_NAMES[status] : "Unknown";
}
constexpr const char* wifi_wire_security_mode_name(unsigned mode) {
    return mode < WifiSecurityModeMax ? WIFI_SECURITY_MODE_NAMES[mode] : "Unknown";
}
constexpr const char* wifi_wire_state_name(unsigned state) {
    return state < WifiBackendStateMax ? WIFI_BACKEND_STATE_NAMES[state] : "Unknown";
}
