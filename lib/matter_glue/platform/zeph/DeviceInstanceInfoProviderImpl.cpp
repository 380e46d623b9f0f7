// Instance info: key storage items, read on every request, and the hardware version.
#include "DeviceInstanceInfoProviderImpl.h"

#include <cstring>

#include "KeyStorage.h"
#include "vexo/core/check.h"

namespace chip::DeviceLayer::ZEPH {
namespace {

constexpr VexoHalCryptoKeyType kDeviceInfo = VexoHalCryptoKeyTypeMatterDeviceInfo;

constexpr uint32_t Id(MatterDeviceInfoId id) { return uint32_t(id); }

// The stored text, then a terminator: callers use the buffer as a C string.
CHIP_ERROR LoadText(MatterDeviceInfoId id, char* buf, size_t bufSize) {
    MutableByteSpan bytes = ToMutableByteSpan(buf, bufSize);
    VerifyOrReturnError(!bytes.empty(), CHIP_ERROR_BUFFER_TOO_SMALL);
    MutableByteSpan text = bytes.SubSpan(0, bytes.size() - 1);
    ReturnErrorOnFailure(LoadCryptoStorageKey(kDeviceInfo, Id(id), text));
    buf[text.size()] = '\0';
    return CHIP_NO_ERROR;
}

} // namespace

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetVendorName(char* buf, size_t bufSize) {
    return LoadText(MatterDeviceInfoId::VendorName, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetVendorId(uint16_t& vendorId) {
    return LoadCryptoStorageValue(kDeviceInfo, Id(MatterDeviceInfoId::VendorId), vendorId);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductName(char* buf, size_t bufSize) {
    return LoadText(MatterDeviceInfoId::ProductName, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductId(uint16_t& productId) {
    return LoadCryptoStorageValue(kDeviceInfo, Id(MatterDeviceInfoId::ProductId), productId);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetPartNumber(char* buf, size_t bufSize) {
    return LoadText(MatterDeviceInfoId::PartNumber, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductURL(char* buf, size_t bufSize) {
    return LoadText(MatterDeviceInfoId::ProductUrl, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductLabel(char* buf, size_t bufSize) {
    return LoadText(MatterDeviceInfoId::ProductLabel, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetSerialNumber(char* buf, size_t bufSize) {
    return LoadText(MatterDeviceInfoId::SerialNumber, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) {
    ManufacturingDate date;
    ReturnErrorOnFailure(LoadCryptoStorageValue(kDeviceInfo, Id(MatterDeviceInfoId::ManufacturingDate), date));
    year = date.year;
    month = date.month;
    day = date.day;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetHardwareVersion(uint16_t& hardwareVersion) {
    VerifyOrReturnError(m_hw_version_str[0] != '\0', CHIP_ERROR_INCORRECT_STATE);
    hardwareVersion = m_hw_version;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetHardwareVersionString(char* buf, size_t bufSize) {
    VerifyOrReturnError(m_hw_version_str[0] != '\0', CHIP_ERROR_INCORRECT_STATE);
    MutableByteSpan bytes = ToMutableByteSpan(buf, bufSize);
    VerifyOrReturnError(!bytes.empty(), CHIP_ERROR_BUFFER_TOO_SMALL);
    strncpy(buf, m_hw_version_str, bufSize - 1);
    buf[bufSize - 1] = '\0';
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetRotatingDeviceIdUniqueId(MutableByteSpan& uniqueIdSpan) {
    uniqueIdSpan.reduce_size(0);
    return CHIP_NO_ERROR;
}

void DeviceInstanceInfoProviderImpl::SetHardwareVersion(uint16_t number, const char* text) {
    vexo_check(text != nullptr);
    m_hw_version = number;
    const size_t length = strnlen(text, kMaxHardwareVersionStringLength);
    memcpy(m_hw_version_str, text, length);
    memset(m_hw_version_str + length, 0, sizeof(m_hw_version_str) - length);
}

DeviceInstanceInfoProviderImpl& GetDeviceInstanceInfoProvider() {
    static DeviceInstanceInfoProviderImpl provider;
    return provider;
}

} // namespace chip::DeviceLayer::ZEPH
