// The connectivity manager on the Wi-Fi service's state hub.
#include "matter_glue/platform/zeph/ConnectivityManagerImpl.h"

#include "matter/core/Logging.h"
#include "matter/platform/PlatformManager.h"
#include "network/network.h"
#include "vexo/core/record.h"
#include "wifi/wifi.h"

namespace chip::DeviceLayer {

ConnectivityManagerImpl ConnectivityManagerImpl::sInstance;

ConnectivityManager& ConnectivityMgr() { return ConnectivityManagerImpl::sInstance; }
ConnectivityManagerImpl& ConnectivityMgrImpl() { return ConnectivityManagerImpl::sInstance; }

ConnectivityManagerImpl* ConnectivityManager::Impl() { return static_cast<ConnectivityManagerImpl*>(this); }

CHIP_ERROR ConnectivityManager::Init() { return Impl()->_Init(); }
CHIP_ERROR ConnectivityManager::InitUDPEndPointManager() { return Impl()->_InitUDPEndPointManager(); }
void ConnectivityManager::OnPlatformEvent(const ChipDeviceEvent* event) { Impl()->_OnPlatformEvent(event); }
bool ConnectivityManager::IsWiFiStationConnected() { return Impl()->_IsWiFiStationConnected(); }
ConnectivityManager::WiFiStationMode ConnectivityManager::GetWiFiStationMode() { return Impl()->_GetWiFiStationMode(); }
bool ConnectivityManager::IsWiFiStationEnabled() { return Impl()->_IsWiFiStationEnabled(); }
bool ConnectivityManager::IsWiFiStationProvisioned() { return Impl()->_IsWiFiStationProvisioned(); }
ConnectivityManager::WiFiAPMode ConnectivityManager::GetWiFiAPMode() { return Impl()->_GetWiFiAPMode(); }
bool ConnectivityManager::IsWiFiAPActive() { return Impl()->_IsWiFiAPActive(); }
bool ConnectivityManager::IsBLEAdvertisingEnabled() { return Impl()->_IsBLEAdvertisingEnabled(); }
CHIP_ERROR ConnectivityManager::SetBLEAdvertisingEnabled(bool enabled) {
    return Impl()->_SetBLEAdvertisingEnabled(enabled);
}
uint16_t ConnectivityManager::NumBLEConnections() { return Impl()->_NumBLEConnections(); }
bool ConnectivityManager::IsThreadEnabled() { return Impl()->_IsThreadEnabled(); }
bool ConnectivityManager::IsThreadProvisioned() { return Impl()->_IsThreadProvisioned(); }
bool ConnectivityManager::IsThreadAttached() { return Impl()->_IsThreadAttached(); }

CHIP_ERROR ConnectivityManagerImpl::_Init() {
    vexo_record_open(NETWORK_RECORD);
    mIsConnected = false;
    mWifiPubSub = static_cast<VexoPubSub*>(vexo_record_open(WIFI_RECORD));
    mPubSubSub = vexo_pubsub_subscribe(mWifiPubSub, WifiEvent, this);
    return CHIP_NO_ERROR;
}

void ConnectivityManagerImpl::_OnPlatformEvent(const ChipDeviceEvent* event) {
    ChipLogDetail(DeviceLayer, "Platform event of type %hu", event->Type);
}

void ConnectivityManagerImpl::WifiEvent(const void* message, void* context) {
    auto* self = static_cast<ConnectivityManagerImpl*>(context);
    const auto state = static_cast<WifiBackendState>(*static_cast<const uint8_t*>(message));
    ChipLogDetail(DeviceLayer, "ConnectivityManagerImpl::WifiEvent(%d)", int(state));

    PlatformMgr().LockChipStack();
    self->mIsConnected = state == WifiBackendStateConnected;
    // Reconnecting is as lost as disconnected for the stack.
    const ConnectivityChange change = self->mIsConnected ? kConnectivity_Established : kConnectivity_Lost;

    ChipDeviceEvent event{};
    event.Type = DeviceEventType::kWiFiConnectivityChange;
    event.WiFiConnectivityChange.Result = change;
    PlatformMgr().PostEventOrDie(&event);

    event = ChipDeviceEvent{};
    event.Type = DeviceEventType::kInternetConnectivityChange;
    event.InternetConnectivityChange.IPv4 = kConnectivity_NoChange;
    event.InternetConnectivityChange.IPv6 = change;
    PlatformMgr().PostEventOrDie(&event);

    event = ChipDeviceEvent{};
    event.Type = DeviceEventType::kInterfaceIpAddressChanged;
    event.InterfaceIpAddressChanged.Type =
        self->mIsConnected ? InterfaceIpChangeType::kIpV6_Assigned : InterfaceIpChangeType::kIpV6_Lost;
    PlatformMgr().PostEventOrDie(&event);

    event = ChipDeviceEvent{};
    event.Type = DeviceEventType::kDnssdRestartNeeded;
    PlatformMgr().PostEventOrDie(&event);
    PlatformMgr().UnlockChipStack();
}

void ConnectivityManagerImpl::ResetForTesting() {
    mWifiPubSub = nullptr;
    mPubSubSub = nullptr;
    mIsConnected = false;
}

} // namespace chip::DeviceLayer
