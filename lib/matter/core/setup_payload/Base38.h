// Base38: the QR code's alphanumeric text form of bytes. Every 3 bytes (read little-endian)
// become 5 characters, least significant first; a last pair of bytes 4 characters, a last
// single byte 2.
#pragma once

#include <cstddef>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"

namespace chip {

// The characters `in` needs.
size_t base38EncodedLength(size_t numBytes);
// Writes the text into `out` (without a terminator) and shrinks `out` to it.
CHIP_ERROR base38Encode(ByteSpan in, MutableCharSpan& out);
// Reads the text back into `out` and shrinks `out` to the bytes decoded. A character outside the
// alphabet, a group that stands for more than its bytes hold, or a text whose length no group
// count gives is refused.
CHIP_ERROR base38Decode(CharSpan in, MutableByteSpan& out);

} // namespace chip
