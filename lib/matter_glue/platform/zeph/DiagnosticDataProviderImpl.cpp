// The diagnostic data provider of this device.
#include "matter_glue/platform/zeph/DiagnosticDataProviderImpl.h"

#include <cstdio>
#include <cstring>

#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "matter/core/CHIPMem.h"
#include "matter/core/Logging.h"
#include "matter/platform/ConfigurationManager.h"

namespace chip::DeviceLayer {

namespace {

DiagnosticDataProvider* sInstalledProvider = nullptr;

// One interface of the IP stack as a record (under the stack's core lock).
void Describe(const struct netif* netif, NetworkInterface& record) {
    snprintf(record.Name, sizeof(record.Name), "%c%c%u", netif->name[0], netif->name[1], unsigned(netif->num));
    record.isOperational = true;
    // lwIP does not know what link an interface is on; this device's one interface is the
    // Wi-Fi station.
    record.type = InterfaceTypeEnum::kWiFi;
    if(netif->hwaddr_len > 0 && netif->hwaddr_len <= kMaxHardwareAddrSize) {
        memcpy(record.MacAddress, netif->hwaddr, netif->hwaddr_len);
        record.hardwareAddress = ByteSpan(record.MacAddress, netif->hwaddr_len);
    } else {
        ChipLogError(DeviceLayer, "Failed to get network hardware address");
    }
    size_t count = 0;
    for(int i = 0; i < LWIP_IPV6_NUM_ADDRESSES && count < kMaxIPv6AddrCount; i++) {
        if(!ip6_addr_isvalid(netif_ip6_addr_state(netif, i))) continue;
        memcpy(record.Ipv6AddressesBuffer[count], netif_ip6_addr(netif, i)->addr, kMaxIPv6AddrSize);
        record.Ipv6AddressSpans[count] = ByteSpan(record.Ipv6AddressesBuffer[count], kMaxIPv6AddrSize);
        count++;
    }
    record.IPv6Addresses = Span<const ByteSpan>(record.Ipv6AddressSpans, count);
}

} // namespace

DiagnosticDataProviderImpl& DiagnosticDataProviderImpl::GetDefaultInstance() {
    static DiagnosticDataProviderImpl sInstance;
    return sInstance;
}

DiagnosticDataProvider& GetDiagnosticDataProviderImpl() { return DiagnosticDataProviderImpl::GetDefaultInstance(); }

DiagnosticDataProvider& GetDiagnosticDataProvider() {
    return sInstalledProvider != nullptr ? *sInstalledProvider : GetDiagnosticDataProviderImpl();
}

void SetDiagnosticDataProvider(DiagnosticDataProvider* provider) { sInstalledProvider = provider; }

CHIP_ERROR DiagnosticDataProviderImpl::GetCurrentHeapFree(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
CHIP_ERROR DiagnosticDataProviderImpl::GetCurrentHeapUsed(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
CHIP_ERROR DiagnosticDataProviderImpl::GetCurrentHeapHighWatermark(uint64_t&) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}
CHIP_ERROR DiagnosticDataProviderImpl::ResetWatermarks() { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }

CHIP_ERROR DiagnosticDataProviderImpl::GetThreadMetrics(ThreadMetrics** threadMetricsOut) {
    *threadMetricsOut = nullptr;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetRebootCount(uint16_t& rebootCount) {
    uint32_t count = 0;
    ReturnErrorOnFailure(ConfigurationMgr().GetRebootCount(count));
    VerifyOrReturnError(count <= UINT16_MAX, CHIP_ERROR_INVALID_INTEGER_VALUE);
    rebootCount = static_cast<uint16_t>(count);
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetTotalOperationalHours(uint32_t& totalOperationalHours) {
    return ConfigurationMgr().GetTotalOperationalHours(totalOperationalHours);
}

CHIP_ERROR DiagnosticDataProviderImpl::GetBootReason(BootReasonType& bootReason) {
    uint32_t reason = 0;
    ReturnErrorOnFailure(ConfigurationMgr().GetBootReason(reason));
    VerifyOrReturnError(reason <= UINT8_MAX, CHIP_ERROR_INVALID_INTEGER_VALUE);
    bootReason = static_cast<BootReasonType>(reason);
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetActiveHardwareFaults(GeneralFaults<kMaxHardwareFaults>&) {
    return CHIP_NO_ERROR;
}
CHIP_ERROR DiagnosticDataProviderImpl::GetActiveRadioFaults(GeneralFaults<kMaxRadioFaults>&) { return CHIP_NO_ERROR; }
CHIP_ERROR DiagnosticDataProviderImpl::GetActiveNetworkFaults(GeneralFaults<kMaxNetworkFaults>&) {
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetNetworkInterfaces(NetworkInterface** netifpp) {
    NetworkInterface* head = nullptr;
    NetworkInterface** tail = &head;
    LOCK_TCPIP_CORE();
    for(struct netif* netif = netif_list; netif != nullptr; netif = netif->next) {
        auto* record = Platform::New<NetworkInterface>();
        if(record == nullptr) {
            UNLOCK_TCPIP_CORE();
            ReleaseNetworkInterfaces(head);
            return CHIP_ERROR_NO_MEMORY;
        }
        Describe(netif, *record);
        *tail = record;
        tail = &record->Next;
    }
    UNLOCK_TCPIP_CORE();
    *netifpp = head;
    return CHIP_NO_ERROR;
}

void DiagnosticDataProviderImpl::ReleaseNetworkInterfaces(NetworkInterface* netifp) {
    while(netifp != nullptr) {
        NetworkInterface* next = netifp->Next;
        Platform::Delete(netifp);
        netifp = next;
    }
}

} // namespace chip::DeviceLayer
