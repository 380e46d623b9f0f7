// The connectivity manager's generic parts, one per capability this device has or lacks. A
// platform's ConnectivityManagerImpl derives from the ones that describe it.
#pragma once

#include "matter/platform/ConnectivityManager.h"

namespace chip::DeviceLayer::Internal {

// IPv6 UDP through the IP stack. The transport's endpoint pool starts here once it exists.
template <class ImplClass>
class GenericConnectivityManagerImpl_UDP {
protected:
    CHIP_ERROR _InitUDPEndPointManager() { return CHIP_NO_ERROR; }
};

// Station mode under the Wi-Fi service's control, not the stack's.
template <class ImplClass>
class GenericConnectivityManagerImpl_WiFi {
protected:
    ConnectivityManager::WiFiStationMode _GetWiFiStationMode() {
        return ConnectivityManager::kWiFiStationMode_NotSupported;
    }
    bool _IsWiFiStationEnabled() { return false; }
    bool _IsWiFiStationProvisioned() { return false; }
    ConnectivityManager::WiFiAPMode _GetWiFiAPMode() { return ConnectivityManager::kWiFiAPMode_NotSupported; }
    bool _IsWiFiAPActive() { return false; }
};

template <class ImplClass>
class GenericConnectivityManagerImpl_NoBLE {
protected:
    bool _IsBLEAdvertisingEnabled() { return false; }
    CHIP_ERROR _SetBLEAdvertisingEnabled(bool) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    uint16_t _NumBLEConnections() { return 0; }
};

template <class ImplClass>
class GenericConnectivityManagerImpl_NoThread {
protected:
    bool _IsThreadEnabled() { return false; }
    bool _IsThreadProvisioned() { return false; }
    bool _IsThreadAttached() { return false; }
};

} // namespace chip::DeviceLayer::Internal
