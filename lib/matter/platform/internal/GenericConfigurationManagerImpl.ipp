// Definitions of GenericConfigurationManagerImpl; included once by the platform's manager,
// which instantiates them for its configuration store.
#pragma once

#include <cstdio>
#include <cstring>

#include "matter/core/Logging.h"
#include "matter/platform/CHIPDeviceConfig.h"
#include "matter/platform/internal/CryptoDRBG.h"
#include "matter/platform/internal/GenericConfigurationManagerImpl.h"

namespace chip::DeviceLayer::Internal {

namespace {

// A fixed text into a caller's buffer, terminated.
inline CHIP_ERROR CopyText(const char* text, char* buf, size_t bufSize) {
    size_t length = strlen(text);
    VerifyOrReturnError(buf != nullptr && length < bufSize, CHIP_ERROR_BUFFER_TOO_SMALL);
    memcpy(buf, text, length + 1);
    return CHIP_NO_ERROR;
}

} // namespace

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::Init() {
    if(ConfigClass::ConfigValueExists(ConfigClass::kConfigKey_UniqueId)) return CHIP_NO_ERROR;
    char uniqueId[kUniqueIdBufferSize];
    ReturnErrorOnFailure(GenerateUniqueId(uniqueId, sizeof(uniqueId)));
    return StoreUniqueId(uniqueId, strlen(uniqueId));
}

template <class ConfigClass>
CHIP_ERROR
GenericConfigurationManagerImpl<ConfigClass>::GetFirmwareBuildChipEpochTime(System::Clock::Seconds32& buildTime) {
    buildTime = mFirmwareBuildChipEpochTime;
    return CHIP_NO_ERROR;
}

template <class ConfigClass>
CHIP_ERROR
GenericConfigurationManagerImpl<ConfigClass>::SetFirmwareBuildChipEpochTime(System::Clock::Seconds32 buildTime) {
    mFirmwareBuildChipEpochTime = buildTime;
    return CHIP_NO_ERROR;
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::GetSerialNumber(char* buf, size_t bufSize) {
    size_t length = 0;
    return ReadConfigValueStr(ConfigClass::kConfigKey_SerialNum, buf, bufSize, length);
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::StoreSerialNumber(const char* serialNum, size_t serialNumLen) {
    return WriteConfigValueStr(ConfigClass::kConfigKey_SerialNum, serialNum, serialNumLen);
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::GetManufacturingDate(char* buf, size_t bufSize,
                                                                              size_t& outLen) {
    return ReadConfigValueStr(ConfigClass::kConfigKey_ManufacturingDate, buf, bufSize, outLen);
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::StoreManufacturingDate(const char* mfgDate,
                                                                                size_t mfgDateLen) {
    return WriteConfigValueStr(ConfigClass::kConfigKey_ManufacturingDate, mfgDate, mfgDateLen);
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::GetHardwareVersion(uint16_t& hardwareVer) {
    return ReadConfigValue(ConfigClass::kConfigKey_HardwareVersion, hardwareVer);
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::StoreHardwareVersion(uint16_t hardwareVer) {
    return WriteConfigValue(ConfigClass::kConfigKey_HardwareVersion, hardwareVer);
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::GetRegulatoryLocation(uint8_t& location) {
    uint32_t value = 0;
    ReturnErrorOnFailure(ReadConfigValue(ConfigClass::kConfigKey_RegulatoryLocation, value));
    VerifyOrReturnError(value <= UINT8_MAX, CHIP_ERROR_INVALID_INTEGER_VALUE);
    location = static_cast<uint8_t>(value);
    return CHIP_NO_ERROR;
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::StoreRegulatoryLocation(uint8_t location) {
    return WriteConfigValue(ConfigClass::kConfigKey_RegulatoryLocation, static_cast<uint32_t>(location));
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::GetCountryCode(char* buf, size_t bufSize, size_t& codeLen) {
    return ReadConfigValueStr(ConfigClass::kConfigKey_CountryCode, buf, bufSize, codeLen);
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::StoreCountryCode(const char* code, size_t codeLen) {
    return WriteConfigValueStr(ConfigClass::kConfigKey_CountryCode, code, codeLen);
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::GetFailSafeArmed(bool& val) {
    return ReadConfigValue(ConfigClass::kConfigKey_FailSafeArmed, val);
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::SetFailSafeArmed(bool val) {
    return WriteConfigValue(ConfigClass::kConfigKey_FailSafeArmed, val);
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::GetUniqueId(char* buf, size_t bufSize) {
    size_t length = 0;
    return ReadConfigValueStr(ConfigClass::kConfigKey_UniqueId, buf, bufSize, length);
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::StoreUniqueId(const char* uniqueId, size_t uniqueIdLen) {
    return WriteConfigValueStr(ConfigClass::kConfigKey_UniqueId, uniqueId, uniqueIdLen);
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::GenerateUniqueId(char* buf, size_t bufSize) {
    uint8_t random[kMaxUniqueIDLength / 2];
    VerifyOrReturnError(buf != nullptr && bufSize > kMaxUniqueIDLength, CHIP_ERROR_BUFFER_TOO_SMALL);
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(random, sizeof(random)));
    for(size_t i = 0; i < sizeof(random); i++) snprintf(buf + 2 * i, 3, "%02X", random[i]);
    return CHIP_NO_ERROR;
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::GetDeviceTypeId(uint32_t& deviceType) {
    deviceType = DeviceConfig::kDeviceTypeId;
    return CHIP_NO_ERROR;
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::GetCommissionableDeviceName(char* buf, size_t bufSize) {
    return CopyText(DeviceConfig::kDeviceName, buf, bufSize);
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::GetInitialPairingHint(uint16_t& pairingHint) {
    pairingHint = DeviceConfig::kPairingInitialHint;
    return CHIP_NO_ERROR;
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::GetInitialPairingInstruction(char* buf, size_t bufSize) {
    return CopyText(DeviceConfig::kPairingInitialInstruction, buf, bufSize);
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::GetSecondaryPairingHint(uint16_t& pairingHint) {
    pairingHint = DeviceConfig::kPairingSecondaryHint;
    return CHIP_NO_ERROR;
}

template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::GetSecondaryPairingInstruction(char* buf, size_t bufSize) {
    return CopyText(DeviceConfig::kPairingSecondaryInstruction, buf, bufSize);
}

} // namespace chip::DeviceLayer::Internal
