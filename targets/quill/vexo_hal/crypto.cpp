// The crypto engine's ECDSA and key wrapping, through the NWP.
#include "vexo_hal/crypto.h"

#include <cstdlib>
#include <cstring>

#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo_hal/crypto_config.h"
#include "vexo_hal/nwp_keys.h"

namespace {

constexpr const char* TAG = "Crypto";
constexpr size_t WRAPPED_ECDSA_KEY_SIZE = 32;

} // namespace

struct VexoHalCryptoEcdsa {
    VexoHalCryptoEcdsaMode mode;
    bool sign;
    bool wrapped;
    uint32_t key_size;
    uint8_t key[65];
};

namespace {

VexoHalCryptoEcdsa* ecdsa_alloc(VexoHalCryptoEcdsaMode mode, const uint8_t* key, size_t key_size, size_t copy_size,
                                bool sign, bool wrapped) {
    vexo_check(key);
    vexo_check(mode <= VexoHalCryptoEcdsaModeSha512);
    auto* handle = static_cast<VexoHalCryptoEcdsa*>(calloc(1, sizeof(VexoHalCryptoEcdsa)));
    handle->mode = mode;
    handle->sign = sign;
    handle->wrapped = wrapped;
    handle->key_size = uint32_t(key_size);
    memcpy(handle->key, key, copy_size);
    return handle;
}

} // namespace

VexoHalCryptoEcdsa* vexo_hal_crypto_ecdsa_sign_init(VexoHalCryptoEcdsaMode mode, const uint8_t* private_key,
                                                    size_t key_size, VexoHalCryptoWrappingMode wrapping_mode) {
    if(key_size != 28 && key_size != 32) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Invalid key size");
        return nullptr;
    }
    bool wrapped = wrapping_mode == VexoHalCryptoWrappingModeOn;
    // A wrapped key is always the engine's 32-byte block, whichever the curve.
    return ecdsa_alloc(mode, private_key, key_size, wrapped ? WRAPPED_ECDSA_KEY_SIZE : key_size, true, wrapped);
}

VexoHalCryptoEcdsa* vexo_hal_crypto_ecdsa_verify_init(VexoHalCryptoEcdsaMode mode, const uint8_t* public_key,
                                                      size_t key_size) {
    if(key_size != 57 && key_size != 65) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Invalid key size");
        return nullptr;
    }
    return ecdsa_alloc(mode, public_key, key_size, key_size, false, false);
}

bool vexo_hal_crypto_ecdsa_sign(VexoHalCryptoEcdsa* handle, const uint8_t* message, size_t length, uint8_t* signature,
                                size_t* signature_size) {
    vexo_check(handle && handle->sign);
    vexo_check(signature && signature_size);
    vexo_check(message || length == 0);
    uint32_t size = uint32_t(*signature_size);
    VexoHalNwpStatus status = vexo_hal_nwp_ecdsa_sign(
        VexoHalNwpSha(handle->mode), handle->key, handle->key_size, handle->wrapped ? VEXO_HAL_CRYPTO_WRAP_IV.data() : nullptr,
        message, uint32_t(length), signature, &size);
    if(status != VEXO_HAL_NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Failed to sign data, Error Code : 0x%08lX", (unsigned long)status);
        return false;
    }
    *signature_size = size;
    return true;
}

bool vexo_hal_crypto_ecdsa_verify(VexoHalCryptoEcdsa* handle, const uint8_t* message, size_t length,
                                  const uint8_t* signature, size_t signature_size) {
    vexo_check(handle && !handle->sign);
    vexo_check(signature || signature_size == 0);
    vexo_check(message || length == 0);
    VexoHalNwpStatus status = vexo_hal_nwp_ecdsa_verify(VexoHalNwpSha(handle->mode), handle->key, handle->key_size,
                                                        message, uint32_t(length), signature, uint32_t(signature_size));
    if(status == VEXO_HAL_NWP_STATUS_BAD_SIGNATURE) {
        vexo_log_print_format(VexoLogLevelDebug, TAG, "Failed to verify data");
        return false;
    }
    if(status != VEXO_HAL_NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Failed to verify data, Error Code : 0x%08lX",
                              (unsigned long)status);
        return false;
    }
    return true;
}

void vexo_hal_crypto_ecdsa_deinit(VexoHalCryptoEcdsa* handle) {
    if(!handle) return;
    volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(handle);
    for(size_t i = 0; i < sizeof(*handle); i++) p[i] = 0;
    free(handle);
}

void vexo_hal_crypto_wrap_key(size_t size, const uint8_t* key, uint8_t* out) {
    uint32_t out_size = uint32_t(size);
    VexoHalNwpStatus status =
        vexo_hal_nwp_wrap(key, uint32_t(size), false, VEXO_HAL_CRYPTO_WRAP_IV.data(), out, &out_size);
    if(status != VEXO_HAL_NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Failed to wrap key: 0x%08lX", (unsigned long)status);
        vexo_crash("Failed to wrap key");
    }
}

size_t vexo_hal_crypto_hmac_wrap_key(size_t size, const uint8_t* key, VexoHalCryptoHmacShaMode hmac_mode, uint8_t* out,
                                     size_t out_size) {
    (void)hmac_mode; // the engine records the mode with the key; the wrapping is the same
    uint32_t wrapped = uint32_t(out_size);
    VexoHalNwpStatus status =
        vexo_hal_nwp_wrap(key, uint32_t(size), true, VEXO_HAL_CRYPTO_WRAP_IV.data(), out, &wrapped);
    if(status != VEXO_HAL_NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Failed to wrap key: 0x%08lX", (unsigned long)status);
        vexo_crash("Failed to wrap key");
    }
    return wrapped;
}
