// The crypto layer's random bit generator, which the device layer draws on (unique id,
// entropy check, the elliptic-curve code's random source).
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"

namespace chip::Crypto {
CHIP_ERROR DRBG_get_bytes(uint8_t* out_buffer, size_t out_length);
} // namespace chip::Crypto
