// The QR code's text: "MT:" and the Base38 form of 88 bits (version, vendor and product id,
// commissioning flow, discovery capabilities, discriminator, passcode, padding).
#pragma once

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"
#include "matter/core/setup_payload/SetupPayload.h"

namespace chip {

inline constexpr char kQRCodePrefix[] = "MT:";
// The text of a payload without optional data, and the buffer it needs with a terminator.
inline constexpr size_t kQRCodeBasePayloadLength = 3 + 19;
inline constexpr size_t kQRCodeBufferSize = kQRCodeBasePayloadLength + 1;

class QRCodeSetupPayloadGenerator {
public:
    explicit QRCodeSetupPayloadGenerator(const PayloadContents& payload) : mPayload(payload) {}

    // Writes the text and a terminator into `out`, and shrinks `out` to the text. An invalid
    // payload is CHIP_ERROR_INVALID_ARGUMENT; a buffer too small, CHIP_ERROR_BUFFER_TOO_SMALL.
    CHIP_ERROR payloadBase38Representation(MutableCharSpan& out) const;

private:
    PayloadContents mPayload;
};

} // namespace chip
