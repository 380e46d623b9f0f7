// What the diagnostics clusters ask the platform: heap and thread figures, boot count and
// reason, operational hours, active faults and the network interfaces. An answer the platform
// does not give is CHIP_ERROR_UNSUPPORTED_ATTRIBUTE_OR_PROVIDER.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"

namespace chip::DeviceLayer {

enum class BootReasonType : uint8_t {
    kUnspecified = 0,
    kPowerOnReboot = 1,
    kBrownOutReset = 2,
    kSoftwareWatchdogReset = 3,
    kHardwareWatchdogReset = 4,
    kSoftwareUpdateCompleted = 5,
    kSoftwareReset = 6,
};

enum class InterfaceTypeEnum : uint8_t {
    kUnspecified = 0,
    kWiFi = 1,
    kEthernet = 2,
    kCellular = 3,
    kThread = 4,
};

constexpr size_t kMaxIfNameLength = 12;
constexpr size_t kMaxHardwareAddrSize = 8;
constexpr size_t kMaxIPv6AddrCount = 8;
constexpr size_t kMaxIPv6AddrSize = 16;
constexpr size_t kMaxHardwareFaults = 11;
constexpr size_t kMaxRadioFaults = 7;
constexpr size_t kMaxNetworkFaults = 4;

// One interface of the device, in a list the provider allocates and releases. Its spans point
// into its own buffers, so a record is never copied. This device has no IPv4 and does not know
// whether off-premise services are reachable (both attributes are null).
struct NetworkInterface {
    NetworkInterface() = default;
    NetworkInterface(const NetworkInterface&) = delete;
    NetworkInterface& operator=(const NetworkInterface&) = delete;

    char Name[kMaxIfNameLength + 1] = {};
    bool isOperational = false;
    InterfaceTypeEnum type = InterfaceTypeEnum::kUnspecified;
    uint8_t MacAddress[kMaxHardwareAddrSize] = {};
    ByteSpan hardwareAddress;
    uint8_t Ipv6AddressesBuffer[kMaxIPv6AddrCount][kMaxIPv6AddrSize] = {};
    ByteSpan Ipv6AddressSpans[kMaxIPv6AddrCount];
    Span<const ByteSpan> IPv6Addresses;
    NetworkInterface* Next = nullptr;
};

struct ThreadMetrics {
    uint64_t id;
    ThreadMetrics* Next;
};

// A short list of active fault codes.
template <size_t kMaxSize>
class GeneralFaults {
public:
    CHIP_ERROR add(uint8_t fault) {
        VerifyOrReturnError(mSize < kMaxSize, CHIP_ERROR_NO_MEMORY);
        mData[mSize++] = fault;
        return CHIP_NO_ERROR;
    }
    const uint8_t* data() const { return mData; }
    size_t size() const { return mSize; }

private:
    uint8_t mData[kMaxSize] = {};
    size_t mSize = 0;
};

class DiagnosticDataProvider {
public:
    virtual ~DiagnosticDataProvider() = default;

    virtual bool SupportsWatermarks() { return false; }
    virtual CHIP_ERROR GetCurrentHeapFree(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_ATTRIBUTE_OR_PROVIDER; }
    virtual CHIP_ERROR GetCurrentHeapUsed(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_ATTRIBUTE_OR_PROVIDER; }
    virtual CHIP_ERROR GetCurrentHeapHighWatermark(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_ATTRIBUTE_OR_PROVIDER; }
    virtual CHIP_ERROR ResetWatermarks() { return CHIP_ERROR_UNSUPPORTED_ATTRIBUTE_OR_PROVIDER; }
    // A list to hand back to ReleaseThreadMetrics (null when empty).
    virtual CHIP_ERROR GetThreadMetrics(ThreadMetrics**) { return CHIP_ERROR_UNSUPPORTED_ATTRIBUTE_OR_PROVIDER; }
    virtual void ReleaseThreadMetrics(ThreadMetrics*) {}

    virtual CHIP_ERROR GetRebootCount(uint16_t&) { return CHIP_ERROR_UNSUPPORTED_ATTRIBUTE_OR_PROVIDER; }
    virtual CHIP_ERROR GetUpTime(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_ATTRIBUTE_OR_PROVIDER; }
    virtual CHIP_ERROR GetTotalOperationalHours(uint32_t&) { return CHIP_ERROR_UNSUPPORTED_ATTRIBUTE_OR_PROVIDER; }
    virtual CHIP_ERROR GetBootReason(BootReasonType&) { return CHIP_ERROR_UNSUPPORTED_ATTRIBUTE_OR_PROVIDER; }
    virtual CHIP_ERROR GetActiveHardwareFaults(GeneralFaults<kMaxHardwareFaults>&) {
        return CHIP_ERROR_UNSUPPORTED_ATTRIBUTE_OR_PROVIDER;
    }
    virtual CHIP_ERROR GetActiveRadioFaults(GeneralFaults<kMaxRadioFaults>&) {
        return CHIP_ERROR_UNSUPPORTED_ATTRIBUTE_OR_PROVIDER;
    }
    virtual CHIP_ERROR GetActiveNetworkFaults(GeneralFaults<kMaxNetworkFaults>&) {
        return CHIP_ERROR_UNSUPPORTED_ATTRIBUTE_OR_PROVIDER;
    }

    // A list to hand back to ReleaseNetworkInterfaces (null when the device has none).
    virtual CHIP_ERROR GetNetworkInterfaces(NetworkInterface**) { return CHIP_ERROR_UNSUPPORTED_ATTRIBUTE_OR_PROVIDER; }
    virtual void ReleaseNetworkInterfaces(NetworkInterface*) {}

protected:
    DiagnosticDataProvider() = default;
    DiagnosticDataProvider(const DiagnosticDataProvider&) = delete;
    DiagnosticDataProvider& operator=(const DiagnosticDataProvider&) = delete;
};

// The provider in use: the platform's unless one was installed (null restores the platform's).
DiagnosticDataProvider& GetDiagnosticDataProvider();
void SetDiagnosticDataProvider(DiagnosticDataProvider* provider);
DiagnosticDataProvider& GetDiagnosticDataProviderImpl();

} // namespace chip::DeviceLayer
