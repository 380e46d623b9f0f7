// The configuration manager's generic part, over a platform's typed configuration store
// (ConfigClass: its Key type, its key constants and ConfigValueExists). The platform's manager
// supplies the typed reads and writes and the platform's own answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/platform/CHIPDeviceConfig.h"
#include "matter/platform/ConfigurationManager.h"

namespace chip::DeviceLayer::Internal {

template <class ConfigClass>
class GenericConfigurationManagerImpl : public ConfigurationManager {
public:
    using Key = typename ConfigClass::Key;

    // Creates the unique id when there is none yet.
    CHIP_ERROR Init() override;

    CHIP_ERROR GetFirmwareBuildChipEpochTime(System::Clock::Seconds32& buildTime) override;
    CHIP_ERROR SetFirmwareBuildChipEpochTime(System::Clock::Seconds32 buildTime) override;

    CHIP_ERROR GetSerialNumber(char* buf, size_t bufSize) override;
    CHIP_ERROR StoreSerialNumber(const char* serialNum, size_t serialNumLen) override;
    CHIP_ERROR GetManufacturingDate(char* buf, size_t bufSize, size_t& outLen) override;
    CHIP_ERROR StoreManufacturingDate(const char* mfgDate, size_t mfgDateLen) override;
    CHIP_ERROR GetHardwareVersion(uint16_t& hardwareVer) override;
    CHIP_ERROR StoreHardwareVersion(uint16_t hardwareVer) override;
    CHIP_ERROR GetRegulatoryLocation(uint8_t& location) override;
    CHIP_ERROR StoreRegulatoryLocation(uint8_t location) override;
    CHIP_ERROR GetCountryCode(char* buf, size_t bufSize, size_t& codeLen) override;
    CHIP_ERROR StoreCountryCode(const char* code, size_t codeLen) override;
    CHIP_ERROR GetFailSafeArmed(bool& val) override;
    CHIP_ERROR SetFailSafeArmed(bool val) override;
    CHIP_ERROR GetUniqueId(char* buf, size_t bufSize) override;
    CHIP_ERROR StoreUniqueId(const char* uniqueId, size_t uniqueIdLen) override;
    // 32 hexadecimal digits from the random source.
    CHIP_ERROR GenerateUniqueId(char* buf, size_t bufSize) override;

    bool IsFullyProvisioned() override { return true; }
    bool IsCommissionableDeviceTypeEnabled() override { return false; }
    CHIP_ERROR GetDeviceTypeId(uint32_t& deviceType) override;
    bool IsCommissionableDeviceNameEnabled() override { return false; }
    CHIP_ERROR GetCommissionableDeviceName(char* buf, size_t bufSize) override;
    CHIP_ERROR GetInitialPairingHint(uint16_t& pairingHint) override;
    CHIP_ERROR GetInitialPairingInstruction(char* buf, size_t bufSize) override;
    CHIP_ERROR GetSecondaryPairingHint(uint16_t& pairingHint) override;
    CHIP_ERROR GetSecondaryPairingInstruction(char* buf, size_t bufSize) override;

protected:
    // The platform's typed access to ConfigClass, with ConfigClass's error values.
    virtual CHIP_ERROR ReadConfigValue(Key key, bool& val) = 0;
    virtual CHIP_ERROR ReadConfigValue(Key key, uint16_t& val) = 0;
    virtual CHIP_ERROR ReadConfigValue(Key key, uint32_t& val) = 0;
    virtual CHIP_ERROR ReadConfigValue(Key key, uint64_t& val) = 0;
    virtual CHIP_ERROR WriteConfigValue(Key key, bool val) = 0;
    virtual CHIP_ERROR WriteConfigValue(Key key, uint16_t val) = 0;
    virtual CHIP_ERROR WriteConfigValue(Key key, uint32_t val) = 0;
    virtual CHIP_ERROR WriteConfigValue(Key key, uint64_t val) = 0;
    virtual CHIP_ERROR ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen) = 0;
    virtual CHIP_ERROR WriteConfigValueStr(Key key, const char* str) = 0;
    virtual CHIP_ERROR WriteConfigValueStr(Key key, const char* str, size_t strLen) = 0;
    virtual CHIP_ERROR ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen) = 0;
    virtual CHIP_ERROR WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen) = 0;

    System::Clock::Seconds32 mFirmwareBuildChipEpochTime = DeviceConfig::kFirmwareBuildChipEpochTime;
};

} // namespace chip::DeviceLayer::Internal
