// The connectivity manager of this device: follows the Wi-Fi service's link state (record
// "wifi") and turns each change into the stack's connectivity events.
#pragma once

#include "matter/platform/ConnectivityManager.h"
#include "matter/platform/internal/GenericConnectivityManagerImpl.h"
#include "vexo/core/pubsub.h"

namespace chip::DeviceLayer {

class ConnectivityManagerImpl final : public ConnectivityManager,
                                      public Internal::GenericConnectivityManagerImpl_UDP<ConnectivityManagerImpl>,
                                      public Internal::GenericConnectivityManagerImpl_NoBLE<ConnectivityManagerImpl>,
                                      public Internal::GenericConnectivityManagerImpl_NoThread<ConnectivityManagerImpl>,
                                      public Internal::GenericConnectivityManagerImpl_WiFi<ConnectivityManagerImpl> {
    friend class ConnectivityManager;

public:
    // The Wi-Fi service's callback, on its thread: the first byte of the message is the new
    // WifiBackendState.
    static void WifiEvent(const void* message, void* context);

    // Forgets the subscription and state of a previous boot (tests).
    void ResetForTesting();

private:
    // Waits for the IP stack, then follows the Wi-Fi link from the next change on.
    CHIP_ERROR _Init();
    void _OnPlatformEvent(const ChipDeviceEvent* event);
    bool _IsWiFiStationConnected() { return mIsConnected; }

    VexoPubSub* mWifiPubSub = nullptr;
    VexoPubSubSubscription* mPubSubSub = nullptr;
    bool mIsConnected = false;

    static ConnectivityManagerImpl sInstance;
    friend ConnectivityManager& ConnectivityMgr();
    friend ConnectivityManagerImpl& ConnectivityMgrImpl();
};

} // namespace chip::DeviceLayer
