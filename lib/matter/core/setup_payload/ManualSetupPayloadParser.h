// Reads a manual pairing code back: 11 or 21 digits, with or without the hyphens and spaces
// people group it with.
#pragma once

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"
#include "matter/core/setup_payload/SetupPayload.h"

namespace chip {

class ManualSetupPayloadParser : public SetupPayloadParser {
public:
    using SetupPayloadParser::SetupPayloadParser;

    // The payload gets a short discriminator, the passcode, and for 21 digits the vendor and
    // product id with a custom commissioning flow. A wrong length, a non-digit, a wrong check
    // digit, a reserved version or a forbidden passcode is an error, and `payload` is then left
    // as it was.
    CHIP_ERROR populatePayload(SetupPayload& payload) const;
};

} // namespace chip
