// The configuration manager: the device's persistent settings and counters (boot count,
// operational hours, unique id, regulatory settings ...) and the answers the stack needs about
// the device's identity and commissioning.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/system/SystemClock.h"

namespace chip::DeviceLayer {

class ConfigurationManagerImpl;

class ConfigurationManager {
public:
    // Longest unique id (Basic Information's UniqueID) and its buffer with the terminator.
    static constexpr size_t kMaxUniqueIDLength = 32;
    static constexpr size_t kUniqueIdBufferSize = kMaxUniqueIDLength + 1;
    static constexpr size_t kMaxCommissionableDeviceNameLength = 32;
    static constexpr size_t kMaxPairingInstructionLength = 128;

    virtual ~ConfigurationManager() = default;

    virtual CHIP_ERROR Init() = 0;

    virtual CHIP_ERROR GetSoftwareVersion(uint32_t& softwareVer) = 0;
    virtual CHIP_ERROR GetSoftwareVersionString(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetFirmwareBuildChipEpochTime(System::Clock::Seconds32& buildTime) = 0;
    virtual CHIP_ERROR SetFirmwareBuildChipEpochTime(System::Clock::Seconds32 buildTime) = 0;
    virtual CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t* buf) = 0;

    virtual CHIP_ERROR GetSerialNumber(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR StoreSerialNumber(const char* serialNum, size_t serialNumLen) = 0;
    // "YYYY-MM-DD" or "YYYYMMDD".
    virtual CHIP_ERROR GetManufacturingDate(char* buf, size_t bufSize, size_t& outLen) = 0;
    virtual CHIP_ERROR StoreManufacturingDate(const char* mfgDate, size_t mfgDateLen) = 0;
    virtual CHIP_ERROR GetHardwareVersion(uint16_t& hardwareVer) = 0;
    virtual CHIP_ERROR StoreHardwareVersion(uint16_t hardwareVer) = 0;
    virtual CHIP_ERROR GetRegulatoryLocation(uint8_t& location) = 0;
    virtual CHIP_ERROR StoreRegulatoryLocation(uint8_t location) = 0;
    virtual CHIP_ERROR GetCountryCode(char* buf, size_t bufSize, size_t& codeLen) = 0;
    virtual CHIP_ERROR StoreCountryCode(const char* code, size_t codeLen) = 0;
    virtual CHIP_ERROR GetFailSafeArmed(bool& val) = 0;
    virtual CHIP_ERROR SetFailSafeArmed(bool val) = 0;
    virtual CHIP_ERROR GetUniqueId(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR StoreUniqueId(const char* uniqueId, size_t uniqueIdLen) = 0;
    virtual CHIP_ERROR GenerateUniqueId(char* buf, size_t bufSize) = 0;

    virtual CHIP_ERROR GetRebootCount(uint32_t& rebootCount) = 0;
    virtual CHIP_ERROR StoreRebootCount(uint32_t rebootCount) = 0;
    virtual CHIP_ERROR GetTotalOperationalHours(uint32_t& totalOperationalHours) = 0;
    virtual CHIP_ERROR StoreTotalOperationalHours(uint32_t totalOperationalHours) = 0;
    virtual CHIP_ERROR GetBootReason(uint32_t& bootReason) = 0;

    virtual bool IsFullyProvisioned() = 0;
    virtual bool IsCommissionableDeviceTypeEnabled() = 0;
    virtual CHIP_ERROR GetDeviceTypeId(uint32_t& deviceType) = 0;
    virtual bool IsCommissionableDeviceNameEnabled() = 0;
    virtual CHIP_ERROR GetCommissionableDeviceName(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetInitialPairingHint(uint16_t& pairingHint) = 0;
    virtual CHIP_ERROR GetInitialPairingInstruction(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetSecondaryPairingHint(uint16_t& pairingHint) = 0;
    virtual CHIP_ERROR GetSecondaryPairingInstruction(char* buf, size_t bufSize) = 0;

    virtual bool CanFactoryReset() = 0;
    // Erases the device's Matter configuration and key-value data, later, on the Matter thread.
    virtual void InitiateFactoryReset() = 0;

    // Counters kept for the stack under numeric keys.
    virtual CHIP_ERROR ReadPersistedStorageValue(uint32_t key, uint32_t& value) = 0;
    virtual CHIP_ERROR WritePersistedStorageValue(uint32_t key, uint32_t value) = 0;

    virtual void RunConfigUnitTest() = 0;

protected:
    ConfigurationManager() = default;
    ConfigurationManager(const ConfigurationManager&) = delete;
    ConfigurationManager& operator=(const ConfigurationManager&) = delete;
};

ConfigurationManager& ConfigurationMgr();
ConfigurationManagerImpl& ConfigurationMgrImpl();

} // namespace chip::DeviceLayer
