// The primitives of the SPAKE2+ P-256 suite on Mbed TLS. Scalars and points stay in their byte
// forms between calls, so a session holds no Mbed TLS object (nor any of its heap blocks)
// between the protocol's rounds.
#include <mbedtls/ecp.h>

#include "matter_glue/platform/zeph/CHIPCryptoPALMbedTLS_i.h"

namespace chip::Crypto {

using namespace Internal;

namespace {

// The suite's points, uncompressed (Mbed TLS reads no compressed points): the generator, and
// M and N of the SPAKE2+ P-256 suite.
constexpr Spake2pPoint kG = {{
    0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2,
    0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96,
    0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16,
    0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5,
}};
constexpr Spake2pPoint kM = {{
    0x04, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d, 0xd7, 0x24, 0x25, 0x79, 0xf2, 0x99,
    0x3b, 0x64, 0xe1, 0x6e, 0xf3, 0xdc, 0xab, 0x95, 0xaf, 0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f,
    0x5f, 0xf3, 0x55, 0x16, 0x3e, 0x43, 0xce, 0x22, 0x4e, 0x0b, 0x0e, 0x65, 0xff, 0x02, 0xac, 0x8e,
    0x5c, 0x7b, 0xe0, 0x94, 0x19, 0xc7, 0x85, 0xe0, 0xca, 0x54, 0x7d, 0x55, 0xa1, 0x2e, 0x2d, 0x20,
}};
constexpr Spake2pPoint kN = {{
    0x04, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d, 0x99, 0x7f, 0x38, 0xc3, 0x77, 0x07,
    0x19, 0xc6, 0x29, 0xd7, 0x01, 0x4d, 0x49, 0xa2, 0x4b, 0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49,
    0x07, 0xd6, 0x0a, 0xa6, 0xbf, 0xad, 0xe4, 0x50, 0x08, 0xa6, 0x36, 0x33, 0x7f, 0x51, 0x68, 0xc6,
    0x4d, 0x9b, 0xd3, 0x60, 0x34, 0x80, 0x8c, 0xd5, 0x64, 0x49, 0x0b, 0x1e, 0x65, 0x6e, 0xdb, 0xe7,
}};

CHIP_ERROR ReadScalar(const Spake2pFE* fe, mbedtls_mpi& out) {
    return MbedtlsResult(mbedtls_mpi_read_binary(&out, fe->bytes, sizeof(fe->bytes)));
}

// k * P, constant-time in k.
CHIP_ERROR Multiply(P256Group& group, const Spake2pPoint* P, const Spake2pFE* k, mbedtls_ecp_point& out) {
    EcPoint point;
    ReturnErrorOnFailure(ReadPoint(group.value, P->bytes, sizeof(P->bytes), point.value));
    Mpi scalar;
    ReturnErrorOnFailure(ReadScalar(k, scalar.value));
    return MbedtlsResult(mbedtls_ecp_mul(group.get(), &out, scalar.get(), point.get(), RandomSource, nullptr));
}

} // namespace

void Spake2p_P256_SHA256_HKDF_HMAC::Clear() {
    Spake2p::Clear();
    mTranscript.Clear();
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::InitInternal() {
    M = &kM;
    N = &kN;
    G = &kG;
    return mTranscript.Begin();
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::Hash(const uint8_t* in, size_t in_len) {
    return mTranscript.AddData(ByteSpan(in, in_len));
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::HashFinalize(MutableByteSpan& out_span) { return mTranscript.Finish(out_span); }

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::KDF(const uint8_t* secret, size_t secret_length, const uint8_t* salt,
                                              size_t salt_length, const uint8_t* info, size_t info_length,
                                              uint8_t* out, size_t out_length) {
    return HKDF_sha().HKDF_SHA256(secret, secret_length, salt, salt_length, info, info_length, out, out_length);
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::Mac(const uint8_t* key, size_t key_len, const uint8_t* in, size_t in_len,
                                              MutableByteSpan& out_span) {
    VerifyOrReturnError(out_span.size() >= kSHA256_Hash_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    ReturnErrorOnFailure(HMAC_sha().HMAC_SHA256(key, key_len, in, in_len, out_span.data(), out_span.size()));
    out_span.reduce_size(kSHA256_Hash_Length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::MacVerify(const uint8_t* key, size_t key_len, const uint8_t* mac,
                                                    size_t mac_len, const uint8_t* in, size_t in_len) {
    VerifyOrReturnError(mac != nullptr && mac_len == kSHA256_Hash_Length, CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t expected[kSHA256_Hash_Length];
    MutableByteSpan expectedSpan(expected);
    CHIP_ERROR err = Mac(key, key_len, in, in_len, expectedSpan);
    if(err.IsSuccess() && !IsBufferContentEqualConstantTime(expected, mac, sizeof(expected))) {
        err = CHIP_ERROR_INTEGRITY_CHECK_FAILED;
    }
    ClearSecretData(expected);
    return err;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::FELoad(const uint8_t* in, size_t in_len, Spake2pFE* fe) {
    VerifyOrReturnError(in != nullptr && in_len > 0 && fe != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    P256Group group;
    ReturnErrorOnFailure(group.Load());
    Mpi value;
    ReturnErrorOnFailure(MbedtlsResult(mbedtls_mpi_read_binary(value.get(), in, in_len)));
    ReturnErrorOnFailure(MbedtlsResult(mbedtls_mpi_mod_mpi(value.get(), value.get(), &group.value.N)));
    return WriteMpi(value.value, fe->bytes, sizeof(fe->bytes));
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::FEWrite(const Spake2pFE* fe, uint8_t* out, size_t out_len) {
    VerifyOrReturnError(fe != nullptr && out != nullptr && out_len == sizeof(fe->bytes), CHIP_ERROR_INVALID_ARGUMENT);
    std::memcpy(out, fe->bytes, sizeof(fe->bytes));
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::FEGenerate(Spake2pFE* fe) {
    VerifyOrReturnError(fe != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    P256Group group;
    ReturnErrorOnFailure(group.Load());
    Mpi value; // uniform in [1, n-1]
    ReturnErrorOnFailure(MbedtlsResult(mbedtls_ecp_gen_privkey(group.get(), value.get(), RandomSource, nullptr)));
    return WriteMpi(value.value, fe->bytes, sizeof(fe->bytes));
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::FEMul(Spake2pFE* fer, const Spake2pFE* fe1, const Spake2pFE* fe2) {
    VerifyOrReturnError(fer != nullptr && fe1 != nullptr && fe2 != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    P256Group group;
    ReturnErrorOnFailure(group.Load());
    Mpi a, b, product;
    ReturnErrorOnFailure(ReadScalar(fe1, a.value));
    ReturnErrorOnFailure(ReadScalar(fe2, b.value));
    ReturnErrorOnFailure(MbedtlsResult(mbedtls_mpi_mul_mpi(product.get(), a.get(), b.get())));
    ReturnErrorOnFailure(MbedtlsResult(mbedtls_mpi_mod_mpi(product.get(), product.get(), &group.value.N)));
    return WriteMpi(product.value, fer->bytes, sizeof(fer->bytes));
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointLoad(const uint8_t* in, size_t in_len, Spake2pPoint* R) {
    VerifyOrReturnError(in != nullptr && R != nullptr && in_len == sizeof(R->bytes), CHIP_ERROR_INVALID_ARGUMENT);
    std::memcpy(R->bytes, in, sizeof(R->bytes));
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointWrite(const Spake2pPoint* R, uint8_t* out, size_t out_len) {
    VerifyOrReturnError(R != nullptr && out != nullptr && out_len == sizeof(R->bytes), CHIP_ERROR_INVALID_ARGUMENT);
    std::memcpy(out, R->bytes, sizeof(R->bytes));
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointMul(Spake2pPoint* R, const Spake2pPoint* P1, const Spake2pFE* fe1) {
    VerifyOrReturnError(R != nullptr && P1 != nullptr && fe1 != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    P256Group group;
    ReturnErrorOnFailure(group.Load());
    EcPoint product;
    ReturnErrorOnFailure(Multiply(group, P1, fe1, product.value));
    return WritePoint(group.value, product.value, R->bytes, sizeof(R->bytes));
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointAddMul(Spake2pPoint* R, const Spake2pPoint* P1, const Spake2pFE* fe1,
                                                      const Spake2pPoint* P2, const Spake2pFE* fe2) {
    VerifyOrReturnError(R != nullptr && P1 != nullptr && fe1 != nullptr && P2 != nullptr && fe2 != nullptr,
                        CHIP_ERROR_INVALID_ARGUMENT);
    P256Group group;
    ReturnErrorOnFailure(group.Load());
    // Both scalars are secret: two constant-time products, then their sum, which muladd
    // computes with the public scalar 1 on each side.
    EcPoint first, second, sum;
    ReturnErrorOnFailure(Multiply(group, P1, fe1, first.value));
    ReturnErrorOnFailure(Multiply(group, P2, fe2, second.value));
    Mpi one;
    ReturnErrorOnFailure(MbedtlsResult(mbedtls_mpi_lset(one.get(), 1)));
    ReturnErrorOnFailure(
        MbedtlsResult(mbedtls_ecp_muladd(group.get(), sum.get(), one.get(), first.get(), one.get(), second.get())));
    // The identity (a share that cancels the password's mask) has no 65-byte form: refused.
    return WritePoint(group.value, sum.value, R->bytes, sizeof(R->bytes));
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointInvert(Spake2pPoint* R) {
    VerifyOrReturnError(R != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    P256Group group;
    ReturnErrorOnFailure(group.Load());
    EcPoint point;
    ReturnErrorOnFailure(ReadPoint(group.value, R->bytes, sizeof(R->bytes), point.value));
    // -(x, y) = (x, p - y); y is never 0 on P-256 (no point of order 2).
    ReturnErrorOnFailure(MbedtlsResult(mbedtls_mpi_sub_mpi(&point.value.Y, &group.value.P, &point.value.Y)));
    return WritePoint(group.value, point.value, R->bytes, sizeof(R->bytes));
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointCofactorMul(Spake2pPoint*) { return CHIP_NO_ERROR; }

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointIsValid(const Spake2pPoint* R) {
    VerifyOrReturnError(R != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    P256Group group;
    ReturnErrorOnFailure(group.Load());
    EcPoint point;
    return ReadPoint(group.value, R->bytes, sizeof(R->bytes), point.value);
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::ComputeL(uint8_t* Lout, size_t* L_len, const uint8_t* w1in,
                                                   size_t w1in_len) {
    VerifyOrReturnError(Lout != nullptr && L_len != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(*L_len >= kP256_Point_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    Spake2pFE w1;
    Spake2pPoint L;
    CHIP_ERROR err = FELoad(w1in, w1in_len, &w1);
    if(err.IsSuccess()) err = PointMul(&L, &kG, &w1);
    ClearSecretData(w1.bytes);
    ReturnErrorOnFailure(err);
    std::memcpy(Lout, L.bytes, sizeof(L.bytes));
    *L_len = sizeof(L.bytes);
    return CHIP_NO_ERROR;
}

} // namespace chip::Crypto
