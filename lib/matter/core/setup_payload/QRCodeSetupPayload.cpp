#include <cstring>

#include "matter/core/setup_payload/Base38.h"
#include "matter/core/setup_payload/QRCodeSetupPayloadGenerator.h"
#include "matter/core/setup_payload/QRCodeSetupPayloadParser.h"

namespace chip {

namespace {

constexpr size_t kPrefixLength = sizeof(kQRCodePrefix) - 1;
constexpr size_t kPayloadBytes = 11;

// The fields in the order they are packed, least significant bit first.
enum Field : uint8_t { kVersion, kVendor, kProduct, kFlow, kRendezvous, kDiscriminator, kPasscode, kPadding, kFieldCount };
constexpr uint8_t kFieldBits[kFieldCount] = {3, 16, 16, 2, 8, 12, 27, 4};
static_assert(3 + 16 + 16 + 2 + 8 + 12 + 27 + 4 == kPayloadBytes * 8);

void Pack(const uint32_t (&values)[kFieldCount], uint8_t (&bytes)[kPayloadBytes]) {
    std::memset(bytes, 0, sizeof(bytes));
    size_t bit = 0;
    for(size_t f = 0; f < kFieldCount; f++) {
        for(size_t i = 0; i < kFieldBits[f]; i++, bit++) {
            if((values[f] >> i) & 1) bytes[bit / 8] |= uint8_t(1 << (bit % 8));
        }
    }
}

void Unpack(const uint8_t* bytes, uint32_t (&values)[kFieldCount]) {
    size_t bit = 0;
    for(size_t f = 0; f < kFieldCount; f++) {
        values[f] = 0;
        for(size_t i = 0; i < kFieldBits[f]; i++, bit++) values[f] |= uint32_t((bytes[bit / 8] >> (bit % 8)) & 1) << i;
    }
}

} // namespace

CHIP_ERROR QRCodeSetupPayloadGenerator::payloadBase38Representation(MutableCharSpan& out) const {
    VerifyOrReturnError(mPayload.isValidQRCodePayload(), CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(out.size() >= kQRCodeBufferSize, CHIP_ERROR_BUFFER_TOO_SMALL);
    const uint32_t values[kFieldCount] = {
        mPayload.version,          mPayload.vendorID,
        mPayload.productID,        uint32_t(mPayload.commissioningFlow),
        mPayload.rendezvousInformation.Value().Raw(), mPayload.discriminator.GetLongValue(),
        mPayload.setUpPINCode,     0,
    };
    uint8_t bytes[kPayloadBytes];
    Pack(values, bytes);
    std::memcpy(out.data(), kQRCodePrefix, kPrefixLength);
    MutableCharSpan text = out.SubSpan(kPrefixLength, out.size() - kPrefixLength - 1);
    ReturnErrorOnFailure(base38Encode(ByteSpan(bytes), text));
    const size_t length = kPrefixLength + text.size();
    out[length] = '\0';
    out.reduce_size(length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR QRCodeSetupPayloadParser::populatePayload(SetupPayload& payload) const {
    VerifyOrReturnError(mText.size() >= kPrefixLength && mText.size() <= kQRCodeMaxLength,
                        CHIP_ERROR_INVALID_STRING_LENGTH);
    VerifyOrReturnError(std::memcmp(mText.data(), kQRCodePrefix, kPrefixLength) == 0, CHIP_ERROR_INVALID_ARGUMENT);
    // Every 5 characters hold 3 bytes: the longest text fits this.
    uint8_t bytes[kQRCodeMaxLength * 3 / 5 + 1];
    MutableByteSpan decoded(bytes);
    ReturnErrorOnFailure(base38Decode(mText.SubSpan(kPrefixLength), decoded));
    VerifyOrReturnError(decoded.size() >= kPayloadBytes, CHIP_ERROR_INVALID_STRING_LENGTH);

    uint32_t values[kFieldCount];
    Unpack(decoded.data(), values);
    SetupPayload result;
    result.version = uint8_t(values[kVersion]);
    result.vendorID = uint16_t(values[kVendor]);
    result.productID = uint16_t(values[kProduct]);
    result.commissioningFlow = CommissioningFlow(values[kFlow]);
    result.rendezvousInformation.SetValue(RendezvousInformationFlags(uint8_t(values[kRendezvous])));
    result.discriminator.SetLongValue(uint16_t(values[kDiscriminator]));
    result.setUpPINCode = values[kPasscode];
    VerifyOrReturnError(result.isValidQRCodePayload(), CHIP_ERROR_INVALID_ARGUMENT);
    payload = result;
    return CHIP_NO_ERROR;
}

} // namespace chip
