// The network processor's key area and crypto engine, as the application core reaches them.
//
// The key area is a 20480-byte region of the NWP's flash: erased bytes read 0xFF, a write
// only clears bits (no erase), and an erase works on whole 4096-byte sectors. The engine
// signs and verifies with ECDSA, wraps keys under a secret that never leaves the NWP, and
// gives true random numbers. Calls return 0 on success or an NWP status word, which callers
// log in hexadecimal. The NWP serialises calls; any thread may make them.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t VexoHalNwpStatus;

constexpr VexoHalNwpStatus VEXO_HAL_NWP_STATUS_OK = 0;
constexpr VexoHalNwpStatus VEXO_HAL_NWP_STATUS_ERROR_PARAMETER = 0x21;  // out of the area, misaligned, bad size
constexpr VexoHalNwpStatus VEXO_HAL_NWP_STATUS_ERROR_FLASH = 0x10022;   // the flash did not take the operation
constexpr VexoHalNwpStatus VEXO_HAL_NWP_STATUS_ERROR_CRYPTO = 0x1BB1;   // the engine refused the key or data
constexpr VexoHalNwpStatus VEXO_HAL_NWP_STATUS_BAD_SIGNATURE = 0x1BB2;  // verified, and it does not match
constexpr VexoHalNwpStatus VEXO_HAL_NWP_STATUS_TRNG_BUSY = 2914;        // ask again

constexpr uint32_t VEXO_HAL_NWP_KEY_AREA_SIZE = 0x5000;
constexpr uint32_t VEXO_HAL_NWP_KEY_AREA_SECTOR_SIZE = 0x1000;
constexpr size_t VEXO_HAL_NWP_WRAP_IV_SIZE = 16;
constexpr size_t VEXO_HAL_NWP_WRAP_MAX_SIZE = 1400;
constexpr size_t VEXO_HAL_NWP_TRNG_KEY_SIZE = 16;
constexpr size_t VEXO_HAL_NWP_ECDSA_SIGNATURE_MAX = 139; // DER, P-521 bound; P-256 needs 72

// Key area: `address` and `size` must stay inside the area.
[[nodiscard]] VexoHalNwpStatus vexo_hal_nwp_key_area_read(uint32_t address, void* buffer, uint32_t size);
// Programs without erasing: every stored bit becomes stored AND new.
[[nodiscard]] VexoHalNwpStatus vexo_hal_nwp_key_area_write(uint32_t address, const void* data, uint32_t size);
// Whole sectors back to 0xFF.
[[nodiscard]] VexoHalNwpStatus vexo_hal_nwp_key_area_erase(uint32_t address, uint32_t size);

typedef enum : uint8_t {
    VexoHalNwpShaSha256 = 0,
    VexoHalNwpShaSha384 = 1,
    VexoHalNwpShaSha512 = 2,
} VexoHalNwpSha;

// ECDSA over the message's digest. A private key of 28 bytes is P-224, of 32 bytes P-256;
// a wrapped key (`wrap_iv` non-null) is the engine's wrapping of such a scalar, padded to
// 32 bytes. `signature_size` holds the room on entry and the DER length on return.
[[nodiscard]] VexoHalNwpStatus vexo_hal_nwp_ecdsa_sign(VexoHalNwpSha sha, const uint8_t* private_key, uint32_t key_size,
                                                       const uint8_t* wrap_iv, const uint8_t* message, uint32_t length,
                                                       uint8_t* signature, uint32_t* signature_size);
// A public key is an uncompressed point: 57 bytes P-224, 65 bytes P-256.
[[nodiscard]] VexoHalNwpStatus vexo_hal_nwp_ecdsa_verify(VexoHalNwpSha sha, const uint8_t* public_key,
                                                         uint32_t key_size, const uint8_t* message, uint32_t length,
                                                         const uint8_t* signature, uint32_t signature_size);

// Wraps a key (at most 1400 bytes) under the NWP's own secret with the given IV. Without
// padding `size` must be a multiple of 16 and the output has the same size; with padding the
// output is rounded up to the next multiple of 16 past `size`. `out_size` holds the room on
// entry and the wrapped length on return.
[[nodiscard]] VexoHalNwpStatus vexo_hal_nwp_wrap(const uint8_t* key, uint32_t size, bool padding,
                                                 const uint8_t* wrap_iv, uint8_t* out, uint32_t* out_size);

[[nodiscard]] VexoHalNwpStatus vexo_hal_nwp_trng_entropy(void);
[[nodiscard]] VexoHalNwpStatus vexo_hal_nwp_trng_program_key(const uint8_t* key, uint32_t size);
[[nodiscard]] VexoHalNwpStatus vexo_hal_nwp_trng_get_random(uint8_t* buffer, uint32_t size);
