// What the crypto layer's files share: Mbed TLS's errors as CHIP_ERRORs, the random source
// Mbed TLS draws from, and owners for its P-256 objects.
//
// These files are built against a copy of Mbed TLS of Matter's own (see CMakeLists.txt): its
// allocations go to the firmware heap like any firmware code's.
#pragma once

#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>

#include "matter/core/CHIPError.h"
#include "matter/crypto/CHIPCryptoPAL.h"

namespace chip::Crypto::Internal {

// Logs "mbedTLS error: <Mbed TLS's text>" (crypto module, error level); CHIP_ERROR_INTERNAL.
CHIP_ERROR MbedtlsError(int result);
// Success for 0, MbedtlsError otherwise.
inline CHIP_ERROR MbedtlsResult(int result) { return result == 0 ? CHIP_NO_ERROR : MbedtlsError(result); }

// Mbed TLS's f_rng: bytes from DRBG_get_bytes.
int RandomSource(void* context, unsigned char* out, size_t length);

class Mpi {
public:
    Mpi() { mbedtls_mpi_init(&value); }
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;
    ~Mpi() { mbedtls_mpi_free(&value); } // zeroes the limbs first
    mbedtls_mpi* get() { return &value; }
    mbedtls_mpi value;
};

class EcPoint {
public:
    EcPoint() { mbedtls_ecp_point_init(&value); }
    EcPoint(const EcPoint&) = delete;
    EcPoint& operator=(const EcPoint&) = delete;
    ~EcPoint() { mbedtls_ecp_point_free(&value); }
    mbedtls_ecp_point* get() { return &value; }
    mbedtls_ecp_point value;
};

// The P-256 group; check Load() before use.
class P256Group {
public:
    P256Group() { mbedtls_ecp_group_init(&value); }
    P256Group(const P256Group&) = delete;
    P256Group& operator=(const P256Group&) = delete;
    ~P256Group() { mbedtls_ecp_group_free(&value); }
    CHIP_ERROR Load() { return MbedtlsResult(mbedtls_ecp_group_load(&value, MBEDTLS_ECP_DP_SECP256R1)); }
    mbedtls_ecp_group* get() { return &value; }
    mbedtls_ecp_group value;
};

// An uncompressed public point, checked to lie on the curve (the identity is refused).
CHIP_ERROR ReadPoint(mbedtls_ecp_group& group, const uint8_t* in, size_t in_len, mbedtls_ecp_point& point);
// The point into `out` (65 bytes). The identity has no such form: CHIP_ERROR_INVALID_ARGUMENT.
CHIP_ERROR WritePoint(mbedtls_ecp_group& group, const mbedtls_ecp_point& point, uint8_t* out, size_t out_len);
// A big-endian number of `out_len` bytes.
CHIP_ERROR WriteMpi(const mbedtls_mpi& value, uint8_t* out, size_t out_len);

} // namespace chip::Crypto::Internal
