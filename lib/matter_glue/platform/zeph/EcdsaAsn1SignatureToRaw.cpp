// DER to raw ECDSA signatures, on Mbed TLS's ASN.1 reader.
#include "EcdsaAsn1SignatureToRaw.h"

#include <cstring>

#include <mbedtls/asn1.h>

namespace chip::Crypto {
namespace {

// One INTEGER's content octets: positive, minimal, at most `length` bytes once the sign octet
// is dropped.
bool ReadInteger(unsigned char** p, const unsigned char* end, size_t length, const unsigned char** value,
                 size_t* size) {
    size_t n = 0;
    if(mbedtls_asn1_get_tag(p, end, &n, MBEDTLS_ASN1_INTEGER) != 0 || n == 0) return false;
    const unsigned char* v = *p;
    *p += n;
    if(v[0] & 0x80) return false; // negative
    if(v[0] == 0 && n > 1) {
        if(!(v[1] & 0x80)) return false; // not minimal
        v++;
        n--;
    }
    if(n > length) return false;
    *value = v;
    *size = n;
    return true;
}

} // namespace

CHIP_ERROR EcdsaAsn1SignatureToRaw(size_t fe_length_bytes, const ByteSpan& asn1_sig, MutableByteSpan& out_raw_sig) {
    VerifyOrReturnError(fe_length_bytes > 0, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(!asn1_sig.empty(), CHIP_ERROR_INVALID_SIGNATURE);
    auto* p = const_cast<unsigned char*>(asn1_sig.data());
    const unsigned char* end = p + asn1_sig.size();
    size_t length = 0;
    if(mbedtls_asn1_get_tag(&p, end, &length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0 ||
       p + length != end) {
        return CHIP_ERROR_INVALID_SIGNATURE;
    }
    const unsigned char* r = nullptr;
    const unsigned char* s = nullptr;
    size_t rSize = 0;
    size_t sSize = 0;
    if(!ReadInteger(&p, end, fe_length_bytes, &r, &rSize) || !ReadInteger(&p, end, fe_length_bytes, &s, &sSize) ||
       p != end) {
        return CHIP_ERROR_INVALID_SIGNATURE;
    }
    VerifyOrReturnError(out_raw_sig.size() / 2 >= fe_length_bytes, CHIP_ERROR_BUFFER_TOO_SMALL);
    uint8_t* out = out_raw_sig.data();
    memset(out, 0, 2 * fe_length_bytes);
    memcpy(out + fe_length_bytes - rSize, r, rSize);
    memcpy(out + 2 * fe_length_bytes - sSize, s, sSize);
    out_raw_sig.reduce_size(2 * fe_length_bytes);
    return CHIP_NO_ERROR;
}

} // namespace chip::Crypto
