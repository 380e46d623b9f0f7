// The connectivity manager: whether the device has its network, turned into device events for
// the stack. This device reaches peers over Wi-Fi station mode with IPv6 UDP only: no access
// point mode, no BLE commissioning, no Thread.
#pragma once

#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/platform/CHIPDeviceEvent.h"

namespace chip::DeviceLayer {

class ConnectivityManagerImpl;

class ConnectivityManager {
public:
    enum WiFiStationMode : uint8_t {
        kWiFiStationMode_NotSupported = 0,
        kWiFiStationMode_ApplicationControlled = 1,
        kWiFiStationMode_Disabled = 2,
        kWiFiStationMode_Enabled = 3,
    };
    enum WiFiAPMode : uint8_t {
        kWiFiAPMode_NotSupported = 0,
        kWiFiAPMode_Disabled = 1,
    };

    CHIP_ERROR Init();
    // The transport's UDP endpoints; started by the stack before Init().
    CHIP_ERROR InitUDPEndPointManager();
    void OnPlatformEvent(const ChipDeviceEvent* event);

    bool IsWiFiStationConnected();
    WiFiStationMode GetWiFiStationMode();
    bool IsWiFiStationEnabled();
    bool IsWiFiStationProvisioned();
    WiFiAPMode GetWiFiAPMode();
    bool IsWiFiAPActive();

    bool IsBLEAdvertisingEnabled();
    CHIP_ERROR SetBLEAdvertisingEnabled(bool enabled);
    uint16_t NumBLEConnections();

    bool IsThreadEnabled();
    bool IsThreadProvisioned();
    bool IsThreadAttached();

protected:
    ConnectivityManager() = default;
    ~ConnectivityManager() = default;
    ConnectivityManager(const ConnectivityManager&) = delete;
    ConnectivityManager& operator=(const ConnectivityManager&) = delete;

private:
    ConnectivityManagerImpl* Impl();
};

ConnectivityManager& ConnectivityMgr();
ConnectivityManagerImpl& ConnectivityMgrImpl();

} // namespace chip::DeviceLayer
