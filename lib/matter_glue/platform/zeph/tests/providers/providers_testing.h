// What the provider tests share: a blank key area and a seeded engine per test, the log
// collected, and items planted in the key storage as the factory would provision them.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/sha256.h>

#include "nwp/crypto_engine.h"
#include "nwp/flash_area.h"
#include "testing/harness.h"
#include "vexo/core/log.h"
#include "vexo_hal/crypto.h"

namespace providers_test {

inline std::string log_text;

inline void capture(const uint8_t* data, size_t size, void*) {
    log_text.append(reinterpret_cast<const char*>(data), size);
}

inline void run(const std::function<void()>& body) {
    nwp_flash_area_close();
    nwp_crypto_engine_reset();
    nwp_crypto_engine_set_seed(11);
    log_text.clear();
    tamber_test_run([&] {
        vexo_log_set_level(VexoLogLevelDebug);
        vexo_log_add_handler({capture, nullptr});
        body();
        vexo_log_remove_handler({capture, nullptr});
    });
    nwp_flash_area_close();
}

inline VexoHalCryptoStatus plant(uint32_t type, uint32_t id, const void* data, size_t size, uint32_t flags = 0) {
    VexoHalCryptoKey* key = vexo_hal_crypto_storage_alloc(VexoHalCryptoPartitionMain);
    key->header.type = type;
    key->header.id = id;
    key->header.flags = flags;
    key->header.size = uint16_t(size);
    if(size) memcpy(key->data, data, size);
    VexoHalCryptoStatus status = vexo_hal_crypto_storage_write(key);
    vexo_hal_crypto_storage_free(key);
    return status;
}

inline VexoHalCryptoStatus plant(uint32_t type, uint32_t id, const std::string& text) {
    return plant(type, id, text.data(), text.size());
}

inline VexoHalCryptoStatus plant(uint32_t type, uint32_t id, const std::vector<uint8_t>& bytes, uint32_t flags = 0) {
    return plant(type, id, bytes.data(), bytes.size(), flags);
}

// A P-256 private scalar the tests provision as the attestation key.
inline const std::vector<uint8_t> kScalar = {0x3C, 0x11, 0x9A, 0x57, 0xE2, 0x04, 0x6B, 0xD8, 0x21, 0x7F, 0x90,
                                             0x4E, 0xA5, 0x36, 0xC7, 0x18, 0x0B, 0xF3, 0x62, 0x9D, 0x44, 0x85,
                                             0x1A, 0xE9, 0x70, 0x2C, 0xBB, 0x53, 0x06, 0xDE, 0x8F, 0x31};

// Whether raw r||s is ECDSA P-256 over SHA-256 of `message` by the key of `scalar`.
inline bool raw_signature_verifies(const std::vector<uint8_t>& scalar, const uint8_t* message, size_t size,
                                   const uint8_t* raw) {
    mbedtls_ecp_group group;
    mbedtls_ecp_point q;
    mbedtls_mpi d, r, s;
    mbedtls_ecp_group_init(&group);
    mbedtls_ecp_point_init(&q);
    mbedtls_mpi_init(&d);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    uint8_t hash[32];
    bool ok = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
              mbedtls_mpi_read_binary(&d, scalar.data(), scalar.size()) == 0 &&
              mbedtls_ecp_mul(&group, &q, &d, &group.G, nullptr, nullptr) == 0 &&
              mbedtls_sha256_ret(message, size, hash, 0) == 0 && mbedtls_mpi_read_binary(&r, raw, 32) == 0 &&
              mbedtls_mpi_read_binary(&s, raw + 32, 32) == 0 &&
              mbedtls_ecdsa_verify(&group, hash, sizeof(hash), &q, &r, &s) == 0;
    mbedtls_mpi_free(&s);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_group_free(&group);
    return ok;
}

} // namespace providers_test
