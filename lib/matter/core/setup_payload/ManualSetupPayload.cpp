#include "matter/core/setup_payload/ManualSetupPayloadGenerator.h"
#include "matter/core/setup_payload/ManualSetupPayloadParser.h"
#include "matter/core/setup_payload/Verhoeff.h"

namespace chip {

namespace {

// The code's digits in groups, each a number of fixed width.
constexpr size_t kFirstDigits = 1;  // vendor-and-product flag (bit 2) and discriminator bits 3..2
constexpr size_t kSecondDigits = 5; // discriminator bits 1..0 (above bit 14) and passcode bits 13..0
constexpr size_t kThirdDigits = 4;  // passcode bits 26..14
constexpr size_t kIdDigits = 5;     // vendor id, then product id
constexpr unsigned kPasscodeLowBits = 14;
constexpr uint32_t kVendorProductFlag = 1 << 2;
// The first digit's bit 3 is the version, which must be 0.
constexpr uint32_t kMaxFirstDigit = 7;

// `count` digits of `value`, zero-padded.
void PutDigits(char* at, size_t count, uint32_t value) {
    for(size_t i = count; i-- > 0; value /= 10) at[i] = char('0' + value % 10);
}

uint32_t GetDigits(const char* at, size_t count) {
    uint32_t value = 0;
    for(size_t i = 0; i < count; i++) value = value * 10 + uint32_t(at[i] - '0');
    return value;
}

} // namespace

CHIP_ERROR ManualSetupPayloadGenerator::payloadDecimalStringRepresentation(MutableCharSpan& out) const {
    VerifyOrReturnError(mPayload.isValidManualCode(), CHIP_ERROR_INVALID_ARGUMENT);
    const bool withIds = mPayload.commissioningFlow != CommissioningFlow::kStandard && !mForceShortCode;
    const size_t length = withIds ? kManualSetupLongCodeCharLength : kManualSetupShortCodeCharLength;
    VerifyOrReturnError(out.size() > length, CHIP_ERROR_BUFFER_TOO_SMALL);

    const uint32_t discriminator = mPayload.discriminator.GetShortValue();
    const uint32_t passcode = mPayload.setUpPINCode;
    char* at = out.data();
    PutDigits(at, kFirstDigits, (withIds ? kVendorProductFlag : 0) | discriminator >> 2);
    at += kFirstDigits;
    PutDigits(at, kSecondDigits, (discriminator & 0x3) << kPasscodeLowBits | (passcode & ((1u << kPasscodeLowBits) - 1)));
    at += kSecondDigits;
    PutDigits(at, kThirdDigits, passcode >> kPasscodeLowBits);
    at += kThirdDigits;
    if(withIds) {
        PutDigits(at, kIdDigits, mPayload.vendorID);
        at += kIdDigits;
        PutDigits(at, kIdDigits, mPayload.productID);
        at += kIdDigits;
    }
    *at = Verhoeff10::ComputeCheckChar(out.data(), length - 1);
    out[length] = '\0';
    out.reduce_size(length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR ManualSetupPayloadParser::populatePayload(SetupPayload& payload) const {
    char digits[kManualSetupLongCodeCharLength];
    size_t length = 0;
    for(const char c : mText) {
        if(c == '-' || c == ' ') continue;
        VerifyOrReturnError(c >= '0' && c <= '9', CHIP_ERROR_INVALID_INTEGER_VALUE);
        VerifyOrReturnError(length < sizeof(digits), CHIP_ERROR_INVALID_STRING_LENGTH);
        digits[length++] = c;
    }
    VerifyOrReturnError(length == kManualSetupShortCodeCharLength || length == kManualSetupLongCodeCharLength,
                        CHIP_ERROR_INVALID_STRING_LENGTH);
    VerifyOrReturnError(Verhoeff10::ValidateCheckChar(digits, length), CHIP_ERROR_INTEGRITY_CHECK_FAILED);

    const char* at = digits;
    const uint32_t first = GetDigits(at, kFirstDigits);
    const uint32_t second = GetDigits(at += kFirstDigits, kSecondDigits);
    const uint32_t third = GetDigits(at += kSecondDigits, kThirdDigits);
    const bool withIds = (first & kVendorProductFlag) != 0;
    VerifyOrReturnError(first <= kMaxFirstDigit, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(withIds == (length == kManualSetupLongCodeCharLength), CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(second <= 0xFFFF && third < (1u << (27 - kPasscodeLowBits)), CHIP_ERROR_INVALID_INTEGER_VALUE);

    SetupPayload result;
    result.discriminator.SetShortValue(uint8_t((first & 0x3) << 2 | second >> kPasscodeLowBits));
    result.setUpPINCode = third << kPasscodeLowBits | (second & ((1u << kPasscodeLowBits) - 1));
    if(withIds) {
        const uint32_t vendor = GetDigits(at += kThirdDigits, kIdDigits);
        const uint32_t product = GetDigits(at += kIdDigits, kIdDigits);
        VerifyOrReturnError(vendor <= 0xFFFF && product <= 0xFFFF, CHIP_ERROR_INVALID_INTEGER_VALUE);
        result.vendorID = uint16_t(vendor);
        result.productID = uint16_t(product);
        result.commissioningFlow = CommissioningFlow::kCustom;
    }
    VerifyOrReturnError(result.isValidManualCode(), CHIP_ERROR_INVALID_ARGUMENT);
    payload = result;
    return CHIP_NO_ERROR;
}

} // namespace chip
