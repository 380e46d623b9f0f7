// Reads a QR code's text ("MT:...") back into its payload. Optional data after the fixed bits
// is accepted and not interpreted.
#pragma once

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"
#include "matter/core/setup_payload/SetupPayload.h"

namespace chip {

// The longest text of one payload that is read.
inline constexpr size_t kQRCodeMaxLength = 255;

class QRCodeSetupPayloadParser : public SetupPayloadParser {
public:
    using SetupPayloadParser::SetupPayloadParser;

    // A malformed text or a payload no device may have (other version, forbidden passcode,
    // unknown discovery capability) is an error, and `payload` is then left as it was.
    CHIP_ERROR populatePayload(SetupPayload& payload) const;
};

} // namespace chip
