#include "matter/core/setup_payload/OnboardingCodesUtil.h"

#include "matter/core/setup_payload/ManualSetupPayloadGenerator.h"
#include "matter/core/setup_payload/QRCodeSetupPayloadGenerator.h"

namespace chip {

CHIP_ERROR GetQRCode(MutableCharSpan& aQRCode, const PayloadContents& payload) {
    return QRCodeSetupPayloadGenerator(payload).payloadBase38Representation(aQRCode);
}

CHIP_ERROR GetManualPairingCode(MutableCharSpan& aManualPairingCode, const PayloadContents& payload) {
    return ManualSetupPayloadGenerator(payload).payloadDecimalStringRepresentation(aManualPairingCode);
}

} // namespace chip
