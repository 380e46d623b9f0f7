// The device's onboarding codes, as the Matter service shows them to the user.
#pragma once

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"
#include "matter/core/setup_payload/SetupPayload.h"

namespace chip {

// The codes of given values. Each writes its text and a terminator and shrinks the span to the
// text; on failure the span is left as it was.
CHIP_ERROR GetQRCode(MutableCharSpan& aQRCode, const PayloadContents& payload);
CHIP_ERROR GetManualPairingCode(MutableCharSpan& aManualPairingCode, const PayloadContents& payload);

// The same from the device's own data: passcode and discriminator from the commissionable-data
// provider, vendor and product id from the device-instance-info provider; version 0, standard
// commissioning flow, and the transports given.
CHIP_ERROR GetPayloadContents(PayloadContents& aPayload, RendezvousInformationFlags aRendezvousFlags);
CHIP_ERROR GetQRCode(MutableCharSpan& aQRCode, RendezvousInformationFlags aRendezvousFlags);
CHIP_ERROR GetManualPairingCode(MutableCharSpan& aManualPairingCode, RendezvousInformationFlags aRendezvousFlags);

} // namespace chip
