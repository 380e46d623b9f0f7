#include "matter/core/setup_payload/SetupPayload.h"

namespace chip {

namespace {

constexpr uint32_t kMaxSetupPIN = 99999998;

bool IsValidCommon(const PayloadContents& payload) {
    return payload.discriminator.IsValid() && PayloadContents::IsValidSetupPIN(payload.setUpPINCode) &&
           uint8_t(payload.commissioningFlow) <= uint8_t(CommissioningFlow::kCustom);
}

} // namespace

bool PayloadContents::IsValidSetupPIN(uint32_t setupPIN) {
    if(setupPIN == 0 || setupPIN > kMaxSetupPIN || setupPIN == 12345678 || setupPIN == 87654321) return false;
    // 11111111 ... 99999999: eight equal digits.
    return setupPIN % 11111111 != 0;
}

bool PayloadContents::isValidQRCodePayload() const {
    constexpr auto kKnown = RendezvousInformationFlags(RendezvousInformationFlag::kSoftAP, RendezvousInformationFlag::kBLE,
                                                       RendezvousInformationFlag::kOnNetwork,
                                                       RendezvousInformationFlag::kWiFiPAF, RendezvousInformationFlag::kNFC);
    return version == 0 && IsValidCommon(*this) && !discriminator.IsShortDiscriminator() &&
           rendezvousInformation.HasValue() && (rendezvousInformation.Value().Raw() & ~kKnown.Raw()) == 0;
}

bool PayloadContents::isValidManualCode() const { return IsValidCommon(*this); }

bool PayloadContents::operator==(const PayloadContents& other) const {
    return version == other.version && vendorID == other.vendorID && productID == other.productID &&
           commissioningFlow == other.commissioningFlow && rendezvousInformation == other.rendezvousInformation &&
           discriminator == other.discriminator && setUpPINCode == other.setUpPINCode;
}

} // namespace chip
