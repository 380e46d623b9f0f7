// The diagnostic data provider of this device: counters from the configuration manager and
// the network interfaces of the IP stack.
#pragma once

#include "matter/platform/DiagnosticDataProvider.h"

namespace chip::DeviceLayer {

class DiagnosticDataProviderImpl final : public DiagnosticDataProvider {
public:
    static DiagnosticDataProviderImpl& GetDefaultInstance();

    bool SupportsWatermarks() override { return true; }
    CHIP_ERROR GetCurrentHeapFree(uint64_t& currentHeapFree) override;
    CHIP_ERROR GetCurrentHeapUsed(uint64_t& currentHeapUsed) override;
    CHIP_ERROR GetCurrentHeapHighWatermark(uint64_t& currentHeapHighWatermark) override;
    CHIP_ERROR ResetWatermarks() override;
    CHIP_ERROR GetThreadMetrics(ThreadMetrics** threadMetricsOut) override;

    CHIP_ERROR GetRebootCount(uint16_t& rebootCount) override;
    CHIP_ERROR GetTotalOperationalHours(uint32_t& totalOperationalHours) override;
    CHIP_ERROR GetBootReason(BootReasonType& bootReason) override;
    CHIP_ERROR GetActiveHardwareFaults(GeneralFaults<kMaxHardwareFaults>& hardwareFaults) override;
    CHIP_ERROR GetActiveRadioFaults(GeneralFaults<kMaxRadioFaults>& radioFaults) override;
    CHIP_ERROR GetActiveNetworkFaults(GeneralFaults<kMaxNetworkFaults>& networkFaults) override;

    // One record per interface of the IP stack, in its list's order.
    CHIP_ERROR GetNetworkInterfaces(NetworkInterface** netifpp) override;
    void ReleaseNetworkInterfaces(NetworkInterface* netifp) override;
};

} // namespace chip::DeviceLayer
