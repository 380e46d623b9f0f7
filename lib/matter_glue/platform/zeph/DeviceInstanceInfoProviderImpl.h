// What the device reports about itself: identity items from the key storage (type 15), and the
// hardware version the host hands over at start-up, kept in RAM.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/credentials/DeviceInstanceInfoProvider.h"

namespace chip::DeviceLayer::ZEPH {

class DeviceInstanceInfoProviderImpl final : public DeviceInstanceInfoProvider {
public:
    // The longest hardware version text kept.
    static constexpr size_t kMaxHardwareVersionStringLength = 19;

    // Text items: the stored text and a terminator; CHIP_ERROR_BUFFER_TOO_SMALL when the buffer
    // has no room for both.
    CHIP_ERROR GetVendorName(char* buf, size_t bufSize) override;
    CHIP_ERROR GetVendorId(uint16_t& vendorId) override;
    CHIP_ERROR GetProductName(char* buf, size_t bufSize) override;
    CHIP_ERROR GetProductId(uint16_t& productId) override;
    CHIP_ERROR GetPartNumber(char* buf, size_t bufSize) override;
    CHIP_ERROR GetProductURL(char* buf, size_t bufSize) override;
    CHIP_ERROR GetProductLabel(char* buf, size_t bufSize) override;
    CHIP_ERROR GetSerialNumber(char* buf, size_t bufSize) override;
    CHIP_ERROR GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) override;
    // CHIP_ERROR_INCORRECT_STATE until the host has given a (non-empty) hardware version.
    CHIP_ERROR GetHardwareVersion(uint16_t& hardwareVersion) override;
    // At most bufSize - 1 characters, the rest of the buffer zero.
    CHIP_ERROR GetHardwareVersionString(char* buf, size_t bufSize) override;
    // None: the span is emptied.
    CHIP_ERROR GetRotatingDeviceIdUniqueId(MutableByteSpan& uniqueIdSpan) override;

    // Keeps `number` and at most 19 characters of `text` (not null).
    void SetHardwareVersion(uint16_t number, const char* text);

private:
    uint16_t m_hw_version = 0;
    char m_hw_version_str[kMaxHardwareVersionStringLength + 1] = {};
};

DeviceInstanceInfoProviderImpl& GetDeviceInstanceInfoProvider();

} // namespace chip::DeviceLayer::ZEPH
