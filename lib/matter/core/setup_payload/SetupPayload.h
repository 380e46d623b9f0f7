// What a device's onboarding codes carry: how to find it (discriminator, transports) and the
// setup passcode that proves a commissioner was given the code.
#pragma once

#include <cstdint>

#include "matter/core/BitFlags.h"
#include "matter/core/Optional.h"
#include "matter/core/Span.h"

namespace chip {

// How the device can be found for commissioning (the QR code's discovery capabilities).
enum class RendezvousInformationFlag : uint8_t {
    kNone = 0,
    kSoftAP = 1 << 0,
    kBLE = 1 << 1,
    kOnNetwork = 1 << 2,
    kWiFiPAF = 1 << 3,
    kNFC = 1 << 4,
};
using RendezvousInformationFlags = BitFlags<RendezvousInformationFlag, uint8_t>;

enum class CommissioningFlow : uint8_t {
    kStandard = 0,           // commissionable as soon as it is powered
    kUserActionRequired = 1, // the user does something first
    kCustom = 2,             // the vendor's own steps
};

// The 12-bit discriminator, or only its upper 4 bits (all a manual code carries).
class SetupDiscriminator {
public:
    void SetLongValue(uint16_t value) {
        mValue = value;
        mIsShort = false;
    }
    void SetShortValue(uint8_t value) {
        mValue = value;
        mIsShort = true;
    }
    bool IsShortDiscriminator() const { return mIsShort; }
    // Meaningful only for a long discriminator.
    uint16_t GetLongValue() const { return mValue; }
    uint8_t GetShortValue() const { return uint8_t(mIsShort ? mValue : mValue >> (kLongBits - kShortBits)); }
    // Whether the value fits its width.
    bool IsValid() const { return mValue < (1u << (mIsShort ? kShortBits : kLongBits)); }
    bool MatchesLongDiscriminator(uint16_t discriminator) const {
        return mIsShort ? uint8_t(discriminator >> (kLongBits - kShortBits)) == mValue : discriminator == mValue;
    }
    bool operator==(const SetupDiscriminator& other) const {
        return mIsShort == other.mIsShort && mValue == other.mValue;
    }

    static constexpr unsigned kLongBits = 12;
    static constexpr unsigned kShortBits = 4;

private:
    uint16_t mValue = 0;
    bool mIsShort = false;
};

struct PayloadContents {
    uint8_t version = 0;
    uint16_t vendorID = 0;
    uint16_t productID = 0;
    CommissioningFlow commissioningFlow = CommissioningFlow::kStandard;
    // Present in a QR code, absent from a manual code.
    Optional<RendezvousInformationFlags> rendezvousInformation;
    SetupDiscriminator discriminator;
    uint32_t setUpPINCode = 0;

    // Whether the values can be encoded as a QR code / a manual code.
    bool isValidQRCodePayload() const;
    bool isValidManualCode() const;

    // A passcode a device may use: 1 to 99999998, except the trivial ones (all digits the
    // same, 12345678, 87654321). Every place that takes a passcode checks it here.
    static bool IsValidSetupPIN(uint32_t setupPIN);

    bool operator==(const PayloadContents& other) const;
};

class SetupPayload : public PayloadContents {};

// What the QR code and manual code parsers share: the text they read.
class SetupPayloadParser {
public:
    explicit SetupPayloadParser(CharSpan text) : mText(text) {}

protected:
    CharSpan mText;
};

} // namespace chip
