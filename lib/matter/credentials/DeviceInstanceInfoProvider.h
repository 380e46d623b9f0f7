// What the device reports about itself: vendor and product, names, serial number,
// manufacturing date and hardware version.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"

namespace chip::DeviceLayer {

class DeviceInstanceInfoProvider {
public:
    // The Basic Information cluster's ProductAppearance values.
    enum class ProductFinish : uint8_t { kOther = 0, kMatte = 1, kSatin = 2, kPolished = 3, kRugged = 4, kFabric = 5 };
    enum class ProductPrimaryColor : uint8_t { kBlack = 0, kNavy = 1, kGreen = 2, kTeal = 3, kMaroon = 4, kPurple = 5,
                                               kOlive = 6, kGray = 7, kBlue = 8, kLime = 9, kAqua = 10, kRed = 11,
                                               kFuchsia = 12, kYellow = 13, kWhite = 14, kNickel = 15, kChrome = 16,
                                               kBrass = 17, kCopper = 18, kSilver = 19, kGold = 20 };

    virtual ~DeviceInstanceInfoProvider() = default;

    // Text getters write a NUL-terminated text into `buf` of `bufSize` bytes.
    virtual CHIP_ERROR GetVendorName(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetVendorId(uint16_t& vendorId) = 0;
    virtual CHIP_ERROR GetProductName(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetProductId(uint16_t& productId) = 0;
    virtual CHIP_ERROR GetPartNumber(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetProductURL(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetProductLabel(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetSerialNumber(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) = 0;
    virtual CHIP_ERROR GetHardwareVersion(uint16_t& hardwareVersion) = 0;
    virtual CHIP_ERROR GetHardwareVersionString(char* buf, size_t bufSize) = 0;
    // Input of the rotating device identifier; the span shrinks to its length.
    virtual CHIP_ERROR GetRotatingDeviceIdUniqueId(MutableByteSpan& uniqueIdSpan) = 0;
    // Not every device knows its appearance.
    virtual CHIP_ERROR GetProductFinish(ProductFinish* finish) {
        (void)finish;
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    virtual CHIP_ERROR GetProductPrimaryColor(ProductPrimaryColor* primaryColor) {
        (void)primaryColor;
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
};

// The provider the stack uses; null is ignored (the installed one stays).
void SetDeviceInstanceInfoProvider(DeviceInstanceInfoProvider* provider);
// The installed provider, or one that answers CHIP_ERROR_INCORRECT_STATE to everything.
DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider();

} // namespace chip::DeviceLayer
