// The manual pairing code: 11 decimal digits (discriminator's upper 4 bits, passcode, check
// digit), or 21 when the vendor and product id are included, which a commissioning flow other
// than the standard one needs.
#pragma once

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"
#include "matter/core/setup_payload/SetupPayload.h"

namespace chip {

inline constexpr size_t kManualSetupShortCodeCharLength = 11;
inline constexpr size_t kManualSetupLongCodeCharLength = 21;

class ManualSetupPayloadGenerator {
public:
    explicit ManualSetupPayloadGenerator(const PayloadContents& payload) : mPayload(payload) {}

    // 11 digits even for a flow that would give 21.
    void SetForceShortCode(bool forceShortCode) { mForceShortCode = forceShortCode; }

    // Writes the digits and a terminator into `out`, and shrinks `out` to the digits. An
    // invalid payload is CHIP_ERROR_INVALID_ARGUMENT; a buffer too small, CHIP_ERROR_BUFFER_TOO_SMALL.
    CHIP_ERROR payloadDecimalStringRepresentation(MutableCharSpan& out) const;

private:
    PayloadContents mPayload;
    bool mForceShortCode = false;
};

} // namespace chip
