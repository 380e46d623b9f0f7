// The configuration manager of this device.
#include "matter_glue/platform/zeph/ConfigurationManagerImpl.h"

#include <cstdio>

#include "matter/core/Logging.h"
#include "matter/platform/CHIPDeviceConfig.h"
#include "matter/platform/PlatformManager.h"
#include "matter/platform/internal/GenericConfigurationManagerImpl.ipp"
#include "matter_glue/platform/zeph/KeyValueStoreManagerImpl.h"

namespace chip::DeviceLayer {

using Internal::SilabsConfig;

template class Internal::GenericConfigurationManagerImpl<SilabsConfig>;

ConfigurationManagerImpl& ConfigurationManagerImpl::GetDefaultInstance() {
    static ConfigurationManagerImpl sInstance;
    return sInstance;
}

ConfigurationManager& ConfigurationMgr() { return ConfigurationManagerImpl::GetDefaultInstance(); }
ConfigurationManagerImpl& ConfigurationMgrImpl() { return ConfigurationManagerImpl::GetDefaultInstance(); }

CHIP_ERROR ConfigurationManagerImpl::Init() {
    ReturnErrorOnFailure(Internal::GenericConfigurationManagerImpl<SilabsConfig>::Init());
    return IncreaseBootCount();
}

CHIP_ERROR ConfigurationManagerImpl::IncreaseBootCount() {
    uint32_t bootCount = 0;
    if(SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_BootCount)) {
        ReturnErrorOnFailure(GetRebootCount(bootCount));
    }
    return StoreRebootCount(bootCount + 1);
}

CHIP_ERROR ConfigurationManagerImpl::GetRebootCount(uint32_t& rebootCount) {
    return SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_BootCount, rebootCount);
}

CHIP_ERROR ConfigurationManagerImpl::StoreRebootCount(uint32_t rebootCount) {
    return SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_BootCount, rebootCount);
}

CHIP_ERROR ConfigurationManagerImpl::GetTotalOperationalHours(uint32_t& totalOperationalHours) {
    if(!SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_TotalOperationalHours)) {
        totalOperationalHours = 0;
        return CHIP_NO_ERROR;
    }
    return SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_TotalOperationalHours, totalOperationalHours);
}

CHIP_ERROR ConfigurationManagerImpl::StoreTotalOperationalHours(uint32_t totalOperationalHours) {
    return SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_TotalOperationalHours, totalOperationalHours);
}

CHIP_ERROR ConfigurationManagerImpl::GetBootReason(uint32_t& bootReason) {
    bootReason = 0; // unspecified: the chip does not tell
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetSoftwareVersion(uint32_t& softwareVer) {
    softwareVer = DeviceConfig::kSoftwareVersion;
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetSoftwareVersionString(char* buf, size_t bufSize) {
    VerifyOrReturnError(buf != nullptr, CHIP_ERROR_BUFFER_TOO_SMALL);
    int length = snprintf(buf, bufSize, "%zu", size_t(DeviceConfig::kSoftwareVersion));
    VerifyOrReturnError(length >= 0 && size_t(length) < bufSize, CHIP_ERROR_BUFFER_TOO_SMALL);
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetPrimaryWiFiMACAddress(uint8_t*) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }

void ConfigurationManagerImpl::InitiateFactoryReset() { (void)PlatformMgr().ScheduleWork(DoFactoryReset); }

void ConfigurationManagerImpl::DoFactoryReset(intptr_t) {
    ChipLogProgress(DeviceLayer, "Performing factory reset");
    CHIP_ERROR err = SilabsConfig::FactoryResetConfig();
    if(err != CHIP_NO_ERROR) ChipLogError(DeviceLayer, "Factory reset failed: %s", err.AsString());
    (void)PersistedStorage::KeyValueStoreMgrImpl().ErasePartition();
}

CHIP_ERROR ConfigurationManagerImpl::ReadPersistedStorageValue(uint32_t key, uint32_t& value) {
    CHIP_ERROR err = SilabsConfig::ReadConfigValueCounter(static_cast<uint8_t>(key), value);
    if(err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND) err = CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    return err;
}

CHIP_ERROR ConfigurationManagerImpl::WritePersistedStorageValue(uint32_t key, uint32_t value) {
    return SilabsConfig::WriteConfigValueCounter(static_cast<uint8_t>(key), value);
}

void ConfigurationManagerImpl::ResetForTesting() {
    mFirmwareBuildChipEpochTime = DeviceConfig::kFirmwareBuildChipEpochTime;
}

CHIP_ERROR ConfigurationManagerImpl::ReadConfigValue(Key key, bool& val) {
    return SilabsConfig::ReadConfigValue(key, val);
}
CHIP_ERROR ConfigurationManagerImpl::ReadConfigValue(Key key, uint16_t& val) {
    return SilabsConfig::ReadConfigValue(key, val);
}
CHIP_ERROR ConfigurationManagerImpl::ReadConfigValue(Key key, uint32_t& val) {
    return SilabsConfig::ReadConfigValue(key, val);
}
CHIP_ERROR ConfigurationManagerImpl::ReadConfigValue(Key key, uint64_t& val) {
    return SilabsConfig::ReadConfigValue(key, val);
}
CHIP_ERROR ConfigurationManagerImpl::WriteConfigValue(Key key, bool val) {
    return SilabsConfig::WriteConfigValue(key, val);
}
CHIP_ERROR ConfigurationManagerImpl::WriteConfigValue(Key key, uint16_t val) {
    return SilabsConfig::WriteConfigValue(key, val);
}
CHIP_ERROR ConfigurationManagerImpl::WriteConfigValue(Key key, uint32_t val) {
    return SilabsConfig::WriteConfigValue(key, val);
}
CHIP_ERROR ConfigurationManagerImpl::WriteConfigValue(Key key, uint64_t val) {
    return SilabsConfig::WriteConfigValue(key, val);
}
CHIP_ERROR ConfigurationManagerImpl::ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen) {
    return SilabsConfig::ReadConfigValueStr(key, buf, bufSize, outLen);
}
CHIP_ERROR ConfigurationManagerImpl::WriteConfigValueStr(Key key, const char* str) {
    return SilabsConfig::WriteConfigValueStr(key, str);
}
CHIP_ERROR ConfigurationManagerImpl::WriteConfigValueStr(Key key, const char* str, size_t strLen) {
    return SilabsConfig::WriteConfigValueStr(key, str, strLen);
}
CHIP_ERROR ConfigurationManagerImpl::ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen) {
    return SilabsConfig::ReadConfigValueBin(key, buf, bufSize, outLen, 0);
}
CHIP_ERROR ConfigurationManagerImpl::WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen) {
    return SilabsConfig::WriteConfigValueBin(key, data, dataLen);
}

} // namespace chip::DeviceLayer
