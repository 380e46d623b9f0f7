// The onboarding codes from the device's providers.
#include "matter/core/Logging.h"
#include "matter/core/setup_payload/OnboardingCodesUtil.h"
#include "matter/credentials/CommissionableDataProvider.h"
#include "matter/credentials/DeviceInstanceInfoProvider.h"

namespace chip {

CHIP_ERROR GetPayloadContents(PayloadContents& aPayload, RendezvousInformationFlags aRendezvousFlags) {
    DeviceLayer::CommissionableDataProvider* commissionable = DeviceLayer::GetCommissionableDataProvider();
    DeviceLayer::DeviceInstanceInfoProvider* instance = DeviceLayer::GetDeviceInstanceInfoProvider();
    VerifyOrReturnError(commissionable != nullptr && instance != nullptr, CHIP_ERROR_INCORRECT_STATE);

    PayloadContents payload;
    payload.rendezvousInformation.SetValue(aRendezvousFlags);
    uint16_t discriminator = 0;
    CHIP_ERROR err = commissionable->GetSetupDiscriminator(discriminator);
    if(err.IsSuccess()) err = commissionable->GetSetupPasscode(payload.setUpPINCode);
    if(err.IsSuccess()) err = instance->GetVendorId(payload.vendorID);
    if(err.IsSuccess()) err = instance->GetProductId(payload.productID);
    if(!err.IsSuccess()) {
        ChipLogError(SetupPayload, "Onboarding values unavailable: %" CHIP_ERROR_FORMAT, err.Format());
        return err;
    }
    payload.discriminator.SetLongValue(discriminator);
    // A provisioned value no code may carry (a trivial passcode, an oversized discriminator) is
    // never shown to the user.
    if(!payload.isValidQRCodePayload()) {
        ChipLogError(SetupPayload, "Provisioned onboarding values are invalid");
        return CHIP_ERROR_INVALID_ARGUMENT;
    }
    aPayload = payload;
    return CHIP_NO_ERROR;
}

CHIP_ERROR GetQRCode(MutableCharSpan& aQRCode, RendezvousInformationFlags aRendezvousFlags) {
    PayloadContents payload;
    ReturnErrorOnFailure(GetPayloadContents(payload, aRendezvousFlags));
    return GetQRCode(aQRCode, payload);
}

CHIP_ERROR GetManualPairingCode(MutableCharSpan& aManualPairingCode, RendezvousInformationFlags aRendezvousFlags) {
    PayloadContents payload;
    ReturnErrorOnFailure(GetPayloadContents(payload, aRendezvousFlags));
    return GetManualPairingCode(aManualPairingCode, payload);
}

} // namespace chip
