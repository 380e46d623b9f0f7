// ECDSA signatures from their DER form (SEQUENCE of the INTEGERs r and s, as the key storage's
// engine makes them) to the raw r||s form the stack sends, each half left-padded to the field
// length.
//
// The crypto area offers the same function with its other helpers; this one serves the
// attestation provider until both sit in one library.
#pragma once

#include <cstddef>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"

namespace chip::Crypto {

// CHIP_ERROR_INVALID_ARGUMENT for a field length of 0, CHIP_ERROR_INVALID_SIGNATURE for input
// that is not exactly one such SEQUENCE with r and s positive and at most the field length
// long, CHIP_ERROR_BUFFER_TOO_SMALL when `out_raw_sig` holds fewer than twice the field length.
// On success `out_raw_sig` shrinks to twice the field length; on failure it is unchanged.
CHIP_ERROR EcdsaAsn1SignatureToRaw(size_t fe_length_bytes, const ByteSpan& asn1_sig, MutableByteSpan& out_raw_sig);

} // namespace chip::Crypto
