// Device events: what the platform manager's queue carries to the Matter thread. Types below
// 0x8000 are the device layer's own; from 0x8000 they are public and also reach the handlers
// registered with PlatformMgr().AddEventHandler().
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace chip::DeviceLayer {

namespace DeviceEventType {

enum : uint16_t {
    // Internal: nothing to do but wake the loop (it recomputes its timer wait).
    kNoOp = 1,
    kCallWorkFunction = 2,
    kChipLambdaEvent = 3,

    kRange_Public = 0x8000,
    kWiFiConnectivityChange = 0x8000,
    kInternetConnectivityChange = 0x8001,
    kCHIPoBLEConnectionClosed = 0x8002,
    kInterfaceIpAddressChanged = 0x8003,
    kCommissioningComplete = 0x800F,
    kFailSafeTimerExpired = 0x8010,
    kDnssdRestartNeeded = 0x8011,
    kSecureSessionEstablished = 0x8018,
};

constexpr bool IsPublic(uint16_t type) { return type >= kRange_Public; }
constexpr bool IsInternal(uint16_t type) { return !IsPublic(type); }

} // namespace DeviceEventType

enum ConnectivityChange : int8_t {
    kConnectivity_Lost = -1,
    kConnectivity_NoChange = 0,
    kConnectivity_Established = 1,
};

enum class InterfaceIpChangeType : uint8_t {
    kIpV4_Assigned = 0,
    kIpV4_Lost = 1,
    kIpV6_Assigned = 2,
    kIpV6_Lost = 3,
};

using AsyncWorkFunct = void (*)(intptr_t arg);

// A small callable carried by value inside an event. Only trivially copyable lambdas of a few
// words fit: the event is copied through the queue byte for byte.
class LambdaBridge {
public:
    static constexpr size_t kBodySize = 24;

    template <class Lambda>
    void Initialize(const Lambda& lambda) {
        static_assert(sizeof(Lambda) <= kBodySize, "the lambda captures too much for an event");
        static_assert(alignof(Lambda) <= 8, "the lambda needs a stricter alignment than an event has");
        static_assert(std::is_trivially_copyable_v<Lambda>, "the lambda is copied as bytes");
        mInvoke = [](const void* body) { (*static_cast<const Lambda*>(body))(); };
        new (mBody) Lambda(lambda);
    }
    void operator()() const { mInvoke(mBody); }

private:
    void (*mInvoke)(const void* body);
    alignas(8) unsigned char mBody[kBodySize];
};

// 40 bytes on every build: the queue holds 64 of them.
struct alignas(8) ChipDeviceEvent {
    uint16_t Type;
    union {
        struct {
            AsyncWorkFunct WorkFunct;
            intptr_t Arg;
        } CallWorkFunction;
        LambdaBridge LambdaEvent;
        struct {
            ConnectivityChange Result;
        } WiFiConnectivityChange;
        struct {
            ConnectivityChange IPv4;
            ConnectivityChange IPv6;
        } InternetConnectivityChange;
        struct {
            InterfaceIpChangeType Type;
        } InterfaceIpAddressChanged;
        struct {
            uint64_t nodeId;
            uint8_t fabricIndex;
        } CommissioningComplete;
        struct {
            uint8_t fabricIndex;
            bool addNocCommandHasBeenInvoked;
            bool updateNocCommandHasBeenInvoked;
        } FailSafeTimerExpired;
        struct {
            uint64_t PeerNodeId;
            uint8_t FabricIndex;
            uint8_t SecureSessionType; // 1 PASE, 2 CASE
            uint16_t LocalSessionId;
        } SecureSessionEstablished;
    };

    bool IsPublic() const { return DeviceEventType::IsPublic(Type); }
    bool IsInternal() const { return DeviceEventType::IsInternal(Type); }
};

static_assert(sizeof(ChipDeviceEvent) == 40);
static_assert(offsetof(ChipDeviceEvent, CallWorkFunction) == 8);
static_assert(sizeof(LambdaBridge) == 32);
static_assert(std::is_trivially_copyable_v<ChipDeviceEvent>);

} // namespace chip::DeviceLayer
