// Fixed values of the platform configuration for the key storage.
#pragma once

#include <array>
#include <cstdint>

// The IV the engine wraps keys with. Not a secret: the wrapping secret never leaves the NWP.
inline constexpr std::array<uint8_t, 16> VEXO_HAL_CRYPTO_WRAP_IV = {
    0x54, 0x61, 0x6D, 0x62, 0x65, 0x72, 0x2D, 0x77, 0x72, 0x61, 0x70, 0x2D, 0x69, 0x76, 0x30, 0x31,
};
// Programs the TRNG's post-processing; its value changes nothing about what comes out.
inline constexpr std::array<uint8_t, 16> VEXO_HAL_CRYPTO_TRNG_KEY = {
    0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07,
};
