// The configuration manager of this device over SilabsConfig: boot count, operational hours,
// software version and factory reset, on top of the generic manager.
#pragma once

#include "matter/platform/internal/GenericConfigurationManagerImpl.h"
#include "matter_glue/platform/zeph/SilabsConfig.h"

namespace chip::DeviceLayer {

class ConfigurationManagerImpl final : public Internal::GenericConfigurationManagerImpl<Internal::SilabsConfig> {
public:
    static ConfigurationManagerImpl& GetDefaultInstance();

    // The generic start, then one more boot.
    CHIP_ERROR Init() override;
    CHIP_ERROR IncreaseBootCount();

    CHIP_ERROR GetRebootCount(uint32_t& rebootCount) override;
    CHIP_ERROR StoreRebootCount(uint32_t rebootCount) override;
    CHIP_ERROR GetTotalOperationalHours(uint32_t& totalOperationalHours) override;
    CHIP_ERROR StoreTotalOperationalHours(uint32_t totalOperationalHours) override;
    CHIP_ERROR GetBootReason(uint32_t& bootReason) override;
    CHIP_ERROR GetSoftwareVersion(uint32_t& softwareVer) override;
    CHIP_ERROR GetSoftwareVersionString(char* buf, size_t bufSize) override;
    CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t* buf) override;
    bool CanFactoryReset() override { return true; }
    void InitiateFactoryReset() override;
    CHIP_ERROR ReadPersistedStorageValue(uint32_t key, uint32_t& value) override;
    CHIP_ERROR WritePersistedStorageValue(uint32_t key, uint32_t value) override;
    void RunConfigUnitTest() override {}

    // Erases the configuration and the key-value store; factory data and counters stay. Run as
    // work on the Matter thread.
    static void DoFactoryReset(intptr_t arg);

    // Back to the build time of the firmware (tests: a new boot).
    void ResetForTesting();

private:
    CHIP_ERROR ReadConfigValue(Key key, bool& val) override;
    CHIP_ERROR ReadConfigValue(Key key, uint16_t& val) override;
    CHIP_ERROR ReadConfigValue(Key key, uint32_t& val) override;
    CHIP_ERROR ReadConfigValue(Key key, uint64_t& val) override;
    CHIP_ERROR WriteConfigValue(Key key, bool val) override;
    CHIP_ERROR WriteConfigValue(Key key, uint16_t val) override;
    CHIP_ERROR WriteConfigValue(Key key, uint32_t val) override;
    CHIP_ERROR WriteConfigValue(Key key, uint64_t val) override;
    CHIP_ERROR ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen) override;
    CHIP_ERROR WriteConfigValueStr(Key key, const char* str) override;
    CHIP_ERROR WriteConfigValueStr(Key key, const char* str, size_t strLen) override;
    CHIP_ERROR ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen) override;
    CHIP_ERROR WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen) override;
};

} // namespace chip::DeviceLayer
