// The NWP's crypto engine: ECDSA on P-224 and P-256, key wrapping under a secret of the
// engine's own, and a random generator, all on Mbed TLS.
#include "nwp/crypto_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include "vexo_hal/host_entropy.h"
#include "vexo_hal/nwp_keys.h"

namespace {

constexpr size_t SECRET_SIZE = 32;
constexpr char PERSONALISATION[] = "tamber nwp crypto engine";

struct Engine {
    bool ready = false;
    uint64_t seed_state = 0;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    bool have_secret = false;
    std::array<uint8_t, SECRET_SIZE> secret{};
    std::string secret_path;
    bool trng_programmed = false;
};

Engine engine;

int seeded_entropy(void*, unsigned char* out, size_t size) {
    host_entropy_seeded_fill(&engine.seed_state, out, size);
    return 0;
}

void drop() {
    if(engine.ready) {
        mbedtls_ctr_drbg_free(&engine.drbg);
        mbedtls_entropy_free(&engine.entropy);
    }
    engine.ready = false;
    mbedtls_platform_zeroize(engine.secret.data(), engine.secret.size());
    engine.have_secret = false;
    engine.trng_programmed = false;
}

bool random_bytes(uint8_t* out, size_t size) {
    if(!engine.ready) {
        mbedtls_entropy_init(&engine.entropy);
        mbedtls_ctr_drbg_init(&engine.drbg);
        engine.ready = true;
        int r;
        if(host_entropy_seed()) {
            engine.seed_state = host_entropy_seed();
            r = mbedtls_ctr_drbg_seed(&engine.drbg, seeded_entropy, nullptr,
                                      reinterpret_cast<const unsigned char*>(PERSONALISATION), sizeof(PERSONALISATION));
        } else {
            r = mbedtls_ctr_drbg_seed(&engine.drbg, mbedtls_entropy_func, &engine.entropy,
                                      reinterpret_cast<const unsigned char*>(PERSONALISATION), sizeof(PERSONALISATION));
        }
        if(r != 0) {
            drop();
            return false;
        }
    }
    while(size > 0) {
        size_t n = size < MBEDTLS_CTR_DRBG_MAX_REQUEST ? size : MBEDTLS_CTR_DRBG_MAX_REQUEST;
        if(mbedtls_ctr_drbg_random(&engine.drbg, out, n) != 0) return false;
        out += n;
        size -= n;
    }
    return true;
}

int drbg_callback(void*, unsigned char* out, size_t size) {
    return random_bytes(out, size) ? 0 : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}

bool read_exactly(int fd, uint8_t* out, size_t size) {
    size_t done = 0;
    while(done < size) {
        ssize_t n = read(fd, out + done, size - done);
        if(n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The wrapping secret: from its file, or made once from the generator (and saved).
bool secret() {
    if(engine.have_secret) return true;
    if(!engine.secret_path.empty()) {
        int fd = open(engine.secret_path.c_str(), O_RDONLY | O_CLOEXEC);
        if(fd >= 0) {
            bool ok = read_exactly(fd, engine.secret.data(), SECRET_SIZE);
            close(fd);
            if(!ok) return false;
            engine.have_secret = true;
            return true;
        }
    }
    if(!random_bytes(engine.secret.data(), SECRET_SIZE)) return false;
    if(!engine.secret_path.empty()) {
        int fd = open(engine.secret_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if(fd < 0) return false;
        bool ok = write(fd, engine.secret.data(), SECRET_SIZE) == ssize_t(SECRET_SIZE);
        close(fd);
        if(!ok) return false;
    }
    engine.have_secret = true;
    return true;
}

bool aes_cbc(int mode, const uint8_t* iv_in, const uint8_t* in, size_t size, uint8_t* out) {
    if(!secret()) return false;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    uint8_t iv[VEXO_HAL_NWP_WRAP_IV_SIZE];
    memcpy(iv, iv_in, sizeof(iv));
    int r = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&aes, engine.secret.data(), SECRET_SIZE * 8)
                                        : mbedtls_aes_setkey_dec(&aes, engine.secret.data(), SECRET_SIZE * 8);
    if(r == 0) r = mbedtls_aes_crypt_cbc(&aes, mode, size, iv, in, out);
    mbedtls_aes_free(&aes);
    return r == 0;
}

mbedtls_md_type_t md_of(VexoHalNwpSha sha) {
    switch(sha) {
    case VexoHalNwpShaSha256:
        return MBEDTLS_MD_SHA256;
    case VexoHalNwpShaSha384:
        return MBEDTLS_MD_SHA384;
    case VexoHalNwpShaSha512:
        return MBEDTLS_MD_SHA512;
    }
    return MBEDTLS_MD_NONE;
}

// Digest of the message; 0 for an unknown mode.
size_t digest(VexoHalNwpSha sha, const uint8_t* message, uint32_t length, uint8_t* out) {
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(md_of(sha));
    if(!info || (!message && length)) return 0;
    if(mbedtls_md(info, message, length, out) != 0) return 0;
    return mbedtls_md_get_size(info);
}

// Zeroes and frees whatever the signing touched.
struct EcdsaGuard {
    mbedtls_ecdsa_context ctx;
    uint8_t scalar[32] = {};
    EcdsaGuard() { mbedtls_ecdsa_init(&ctx); }
    ~EcdsaGuard() {
        mbedtls_ecdsa_free(&ctx);
        mbedtls_platform_zeroize(scalar, sizeof(scalar));
    }
    EcdsaGuard(const EcdsaGuard&) = delete;
    EcdsaGuard& operator=(const EcdsaGuard&) = delete;
};

} // namespace

void nwp_crypto_engine_set_seed(uint64_t seed) {
    drop();
    host_entropy_set_seed(seed);
}

bool nwp_crypto_engine_set_secret_file(const char* path) {
    drop();
    engine.secret_path = path ? path : "";
    if(!path) return true;
    if(!secret()) {
        fprintf(stderr, "nwp: cannot read or create the crypto engine's secret %s\n", path);
        return false;
    }
    return true;
}

void nwp_crypto_engine_reset(void) {
    drop();
    host_entropy_set_seed(0);
    engine.secret_path.clear();
}

bool nwp_crypto_engine_random(uint8_t* out, size_t size) { return out && random_bytes(out, size); }

VexoHalNwpStatus vexo_hal_nwp_ecdsa_sign(VexoHalNwpSha sha, const uint8_t* private_key, uint32_t key_size,
                                         const uint8_t* wrap_iv, const uint8_t* message, uint32_t length,
                                         uint8_t* signature, uint32_t* signature_size) {
    if(!private_key || !signature || !signature_size || (key_size != 28 && key_size != 32)) {
        return VEXO_HAL_NWP_STATUS_ERROR_PARAMETER;
    }
    EcdsaGuard g;
    if(wrap_iv) {
        if(!aes_cbc(MBEDTLS_AES_DECRYPT, wrap_iv, private_key, sizeof(g.scalar), g.scalar)) {
            return VEXO_HAL_NWP_STATUS_ERROR_CRYPTO;
        }
    } else {
        memcpy(g.scalar, private_key, key_size);
    }
    uint8_t hash[MBEDTLS_MD_MAX_SIZE];
    size_t hash_size = digest(sha, message, length, hash);
    if(hash_size == 0) return VEXO_HAL_NWP_STATUS_ERROR_PARAMETER;
    mbedtls_ecp_group_id curve = key_size == 28 ? MBEDTLS_ECP_DP_SECP224R1 : MBEDTLS_ECP_DP_SECP256R1;
    if(mbedtls_ecp_read_key(curve, &g.ctx, g.scalar, key_size) != 0) return VEXO_HAL_NWP_STATUS_ERROR_CRYPTO;
    uint8_t der[MBEDTLS_ECDSA_MAX_LEN];
    size_t der_size = 0;
    if(mbedtls_ecdsa_write_signature(&g.ctx, md_of(sha), hash, hash_size, der, &der_size, drbg_callback, nullptr) != 0) {
        return VEXO_HAL_NWP_STATUS_ERROR_CRYPTO;
    }
    if(der_size > *signature_size) return VEXO_HAL_NWP_STATUS_ERROR_PARAMETER;
    memcpy(signature, der, der_size);
    *signature_size = uint32_t(der_size);
    return VEXO_HAL_NWP_STATUS_OK;
}

VexoHalNwpStatus vexo_hal_nwp_ecdsa_verify(VexoHalNwpSha sha, const uint8_t* public_key, uint32_t key_size,
                                           const uint8_t* message, uint32_t length, const uint8_t* signature,
                                           uint32_t signature_size) {
    if(!public_key || (!signature && signature_size) || (key_size != 57 && key_size != 65)) {
        return VEXO_HAL_NWP_STATUS_ERROR_PARAMETER;
    }
    EcdsaGuard g;
    uint8_t hash[MBEDTLS_MD_MAX_SIZE];
    size_t hash_size = digest(sha, message, length, hash);
    if(hash_size == 0) return VEXO_HAL_NWP_STATUS_ERROR_PARAMETER;
    mbedtls_ecp_group_id curve = key_size == 57 ? MBEDTLS_ECP_DP_SECP224R1 : MBEDTLS_ECP_DP_SECP256R1;
    if(mbedtls_ecp_group_load(&g.ctx.grp, curve) != 0 ||
       mbedtls_ecp_point_read_binary(&g.ctx.grp, &g.ctx.Q, public_key, key_size) != 0 ||
       mbedtls_ecp_check_pubkey(&g.ctx.grp, &g.ctx.Q) != 0) {
        return VEXO_HAL_NWP_STATUS_ERROR_CRYPTO;
    }
    if(mbedtls_ecdsa_read_signature(&g.ctx, hash, hash_size, signature, signature_size) != 0) {
        return VEXO_HAL_NWP_STATUS_BAD_SIGNATURE;
    }
    return VEXO_HAL_NWP_STATUS_OK;
}

VexoHalNwpStatus vexo_hal_nwp_wrap(const uint8_t* key, uint32_t size, bool padding, const uint8_t* wrap_iv,
                                   uint8_t* out, uint32_t* out_size) {
    if(!key || !wrap_iv || !out || !out_size || size == 0 || size > VEXO_HAL_NWP_WRAP_MAX_SIZE) {
        return VEXO_HAL_NWP_STATUS_ERROR_PARAMETER;
    }
    if(!padding && size % 16 != 0) return VEXO_HAL_NWP_STATUS_ERROR_PARAMETER;
    uint32_t wrapped = padding ? (size / 16 + 1) * 16 : size;
    if(wrapped > *out_size) return VEXO_HAL_NWP_STATUS_ERROR_PARAMETER;
    static uint8_t plain[VEXO_HAL_NWP_WRAP_MAX_SIZE + 16]; // one processor: never re-entered
    memcpy(plain, key, size);
    memset(plain + size, int(wrapped - size), wrapped - size); // PKCS#7
    bool ok = aes_cbc(MBEDTLS_AES_ENCRYPT, wrap_iv, plain, wrapped, out);
    mbedtls_platform_zeroize(plain, sizeof(plain));
    if(!ok) return VEXO_HAL_NWP_STATUS_ERROR_CRYPTO;
    *out_size = wrapped;
    return VEXO_HAL_NWP_STATUS_OK;
}

VexoHalNwpStatus vexo_hal_nwp_trng_entropy(void) {
    uint8_t probe[16];
    bool ok = random_bytes(probe, sizeof(probe));
    mbedtls_platform_zeroize(probe, sizeof(probe));
    return ok ? VEXO_HAL_NWP_STATUS_OK : VEXO_HAL_NWP_STATUS_ERROR_CRYPTO;
}

VexoHalNwpStatus vexo_hal_nwp_trng_program_key(const uint8_t* key, uint32_t size) {
    if(!key || size != VEXO_HAL_NWP_TRNG_KEY_SIZE) return VEXO_HAL_NWP_STATUS_ERROR_PARAMETER;
    engine.trng_programmed = true;
    return VEXO_HAL_NWP_STATUS_OK;
}

VexoHalNwpStatus vexo_hal_nwp_trng_get_random(uint8_t* buffer, uint32_t size) {
    if(!buffer || size == 0) return VEXO_HAL_NWP_STATUS_ERROR_PARAMETER;
    if(!engine.trng_programmed) return VEXO_HAL_NWP_STATUS_ERROR_CRYPTO;
    return random_bytes(buffer, size) ? VEXO_HAL_NWP_STATUS_OK : VEXO_HAL_NWP_STATUS_ERROR_CRYPTO;
}
