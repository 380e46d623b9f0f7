// The platform's crypto primitives on Mbed TLS: random bytes, SHA-256, HMAC, HKDF, PBKDF2,
// AES-CCM, and P-256 key pairs with ECDSA, ECDH and certificate requests.
//
// Every multiplication by a secret scalar goes through mbedtls_ecp_mul, which is constant-time
// and blinds with random bytes; mbedtls_ecp_muladd is not, and is only used with public values
// (ECDSA verification inside Mbed TLS, and point additions with scalar 1).
#include <mbedtls/asn1.h>
#include <mbedtls/ccm.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/error.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_csr.h>

#include "matter/core/Logging.h"
#include "matter_glue/platform/zeph/CHIPCryptoPALMbedTLS_i.h"
#include "vexo_hal/random.h"

namespace chip::Crypto {

using namespace Internal;

namespace Internal {

CHIP_ERROR MbedtlsError(int result) {
    char text[128];
    mbedtls_strerror(result, text, sizeof(text));
    ChipLogError(Crypto, "mbedTLS error: %s", text);
    return CHIP_ERROR_INTERNAL;
}

int RandomSource(void*, unsigned char* out, size_t length) {
    if(length == 0) return 0;
    return DRBG_get_bytes(out, length).IsSuccess() ? 0 : MBEDTLS_ERR_ECP_RANDOM_FAILED;
}

CHIP_ERROR ReadPoint(mbedtls_ecp_group& group, const uint8_t* in, size_t in_len, mbedtls_ecp_point& point) {
    VerifyOrReturnError(in != nullptr && in_len == kP256_Point_Length, CHIP_ERROR_INVALID_ARGUMENT);
    ReturnErrorOnFailure(MbedtlsResult(mbedtls_ecp_point_read_binary(&group, &point, in, in_len)));
    return MbedtlsResult(mbedtls_ecp_check_pubkey(&group, &point));
}

CHIP_ERROR WritePoint(mbedtls_ecp_group& group, const mbedtls_ecp_point& point, uint8_t* out, size_t out_len) {
    VerifyOrReturnError(out != nullptr && out_len == kP256_Point_Length, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(!mbedtls_ecp_is_zero(const_cast<mbedtls_ecp_point*>(&point)), CHIP_ERROR_INVALID_ARGUMENT);
    size_t written = 0;
    ReturnErrorOnFailure(MbedtlsResult(
        mbedtls_ecp_point_write_binary(&group, &point, MBEDTLS_ECP_PF_UNCOMPRESSED, &written, out, out_len)));
    return written == kP256_Point_Length ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR WriteMpi(const mbedtls_mpi& value, uint8_t* out, size_t out_len) {
    return MbedtlsResult(mbedtls_mpi_write_binary(&value, out, out_len));
}

} // namespace Internal

namespace {

// A span argument: data, or nothing at all.
bool IsValidInput(const uint8_t* data, size_t length) { return data != nullptr || length == 0; }

const mbedtls_md_info_t* Sha256Info() { return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256); }

mbedtls_sha256_context* Sha256Context(HashSHA256OpaqueContext& context) {
    static_assert(sizeof(mbedtls_sha256_context) <= sizeof(context.mOpaque));
    static_assert(alignof(mbedtls_sha256_context) <= alignof(HashSHA256OpaqueContext));
    return reinterpret_cast<mbedtls_sha256_context*>(context.mOpaque);
}

constexpr char kCsrSubject[] = "O=CSA";

} // namespace

CHIP_ERROR DRBG_get_bytes(uint8_t* out_buffer, size_t out_length) {
    VerifyOrReturnError(out_buffer != nullptr && out_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
    vexo_hal_random_fill_buf(out_buffer, out_length);
    return CHIP_NO_ERROR;
}

void ClearSecretData(uint8_t* buf, size_t len) { mbedtls_platform_zeroize(buf, len); }

// --- Hashes, MACs, key derivation --------------------------------------------------------------

CHIP_ERROR Hash_SHA256(const uint8_t* data, size_t data_length, uint8_t* out_buffer) {
    VerifyOrReturnError(IsValidInput(data, data_length) && out_buffer != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    return MbedtlsResult(mbedtls_sha256_ret(data, data_length, out_buffer, 0));
}

CHIP_ERROR Hash_SHA256_stream::Begin() {
    Clear();
    mbedtls_sha256_init(Sha256Context(mContext));
    mStarted = true;
    return MbedtlsResult(mbedtls_sha256_starts_ret(Sha256Context(mContext), 0));
}

CHIP_ERROR Hash_SHA256_stream::AddData(const ByteSpan data) {
    VerifyOrReturnError(mStarted, CHIP_ERROR_INCORRECT_STATE);
    return MbedtlsResult(mbedtls_sha256_update_ret(Sha256Context(mContext), data.data(), data.size()));
}

CHIP_ERROR Hash_SHA256_stream::GetDigest(MutableByteSpan& out_buffer) {
    VerifyOrReturnError(mStarted, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(out_buffer.size() >= kSHA256_Hash_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    // Finish a copy: the running state carries on.
    mbedtls_sha256_context copy;
    mbedtls_sha256_init(&copy);
    mbedtls_sha256_clone(&copy, Sha256Context(mContext));
    int result = mbedtls_sha256_finish_ret(&copy, out_buffer.data());
    mbedtls_sha256_free(&copy);
    ReturnErrorOnFailure(MbedtlsResult(result));
    out_buffer.reduce_size(kSHA256_Hash_Length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Hash_SHA256_stream::Finish(MutableByteSpan& out_buffer) {
    VerifyOrReturnError(mStarted, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(out_buffer.size() >= kSHA256_Hash_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    int result = mbedtls_sha256_finish_ret(Sha256Context(mContext), out_buffer.data());
    Clear();
    ReturnErrorOnFailure(MbedtlsResult(result));
    out_buffer.reduce_size(kSHA256_Hash_Length);
    return CHIP_NO_ERROR;
}

void Hash_SHA256_stream::Clear() {
    if(mStarted) mbedtls_sha256_free(Sha256Context(mContext));
    ClearSecretData(mContext.mOpaque);
    mStarted = false;
}

CHIP_ERROR HMAC_sha::HMAC_SHA256(const uint8_t* key, size_t key_length, const uint8_t* message, size_t message_length,
                                 uint8_t* out_buffer, size_t out_length) {
    VerifyOrReturnError(key != nullptr && key_length > 0 && IsValidInput(message, message_length) &&
                            out_buffer != nullptr,
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(out_length >= kSHA256_Hash_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    return MbedtlsResult(mbedtls_md_hmac(Sha256Info(), key, key_length, message, message_length, out_buffer));
}

CHIP_ERROR HMAC_sha::HMAC_SHA256(const Hmac128KeyHandle& key, const uint8_t* message, size_t message_length,
                                 uint8_t* out_buffer, size_t out_length) {
    return HMAC_SHA256(key.As<Symmetric128BitsKeyByteArray>(), sizeof(Symmetric128BitsKeyByteArray), message,
                       message_length, out_buffer, out_length);
}

CHIP_ERROR HKDF_sha::HKDF_SHA256(const uint8_t* secret, size_t secret_length, const uint8_t* salt, size_t salt_length,
                                 const uint8_t* info, size_t info_length, uint8_t* out_buffer, size_t out_length) {
    VerifyOrReturnError(secret != nullptr && secret_length > 0 && IsValidInput(salt, salt_length) &&
                            IsValidInput(info, info_length) && out_buffer != nullptr,
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(out_length > 0 && out_length <= 255 * kSHA256_Hash_Length, CHIP_ERROR_INVALID_ARGUMENT);
    return MbedtlsResult(
        mbedtls_hkdf(Sha256Info(), salt, salt_length, secret, secret_length, info, info_length, out_buffer, out_length));
}

CHIP_ERROR PBKDF2_sha256::pbkdf2_sha256(const uint8_t* password, size_t plen, const uint8_t* salt, size_t slen,
                                        unsigned int iteration_count, uint32_t key_length, uint8_t* output) {
    VerifyOrReturnError(IsValidInput(password, plen) && salt != nullptr && slen > 0 && iteration_count > 0 &&
                            key_length > 0 && output != nullptr,
                        CHIP_ERROR_INVALID_ARGUMENT);
    mbedtls_md_context_t hmac;
    mbedtls_md_init(&hmac);
    int result = mbedtls_md_setup(&hmac, Sha256Info(), 1);
    if(result == 0) {
        result = mbedtls_pkcs5_pbkdf2_hmac(&hmac, password, plen, salt, slen, iteration_count, key_length, output);
    }
    mbedtls_md_free(&hmac);
    return MbedtlsResult(result);
}

// --- AES-CCM -----------------------------------------------------------------------------------

namespace {

// Encrypts `in` into `out` and writes the tag, or decrypts it and checks the tag.
CHIP_ERROR RunCcm(bool encrypt, const uint8_t* in, size_t length, const uint8_t* aad, size_t aad_length,
                  const Aes128KeyHandle& key, const uint8_t* nonce, size_t nonce_length, uint8_t* out, uint8_t* tag,
                  size_t tag_length) {
    VerifyOrReturnError(tag_length == 8 || tag_length == 12 || tag_length == 16, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(tag != nullptr && nonce != nullptr && nonce_length >= 7 && nonce_length <= 13,
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(IsValidInput(aad, aad_length) && IsValidInput(in, length) && IsValidInput(out, length),
                        CHIP_ERROR_INVALID_ARGUMENT);
    mbedtls_ccm_context ccm;
    mbedtls_ccm_init(&ccm);
    int result = mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key.As<Symmetric128BitsKeyByteArray>(),
                                    8 * sizeof(Symmetric128BitsKeyByteArray));
    if(result == 0) {
        result = encrypt ? mbedtls_ccm_encrypt_and_tag(&ccm, length, nonce, nonce_length, aad, aad_length, in, out, tag,
                                                       tag_length)
                         : mbedtls_ccm_auth_decrypt(&ccm, length, nonce, nonce_length, aad, aad_length, in, out, tag,
                                                    tag_length);
    }
    mbedtls_ccm_free(&ccm);
    return MbedtlsResult(result);
}

} // namespace

CHIP_ERROR AES_CCM_encrypt(const uint8_t* plaintext, size_t plaintext_length, const uint8_t* aad, size_t aad_length,
                           const Aes128KeyHandle& key, const uint8_t* nonce, size_t nonce_length, uint8_t* ciphertext,
                           uint8_t* tag, size_t tag_length) {
    return RunCcm(true, plaintext, plaintext_length, aad, aad_length, key, nonce, nonce_length, ciphertext, tag,
                  tag_length);
}

CHIP_ERROR AES_CCM_decrypt(const uint8_t* ciphertext, size_t ciphertext_length, const uint8_t* aad, size_t aad_length,
                           const uint8_t* tag, size_t tag_length, const Aes128KeyHandle& key, const uint8_t* nonce,
                           size_t nonce_length, uint8_t* plaintext) {
    // Only read when decrypting.
    return RunCcm(false, ciphertext, ciphertext_length, aad, aad_length, key, nonce, nonce_length, plaintext,
                  const_cast<uint8_t*>(tag), tag_length);
}

// --- P-256 -------------------------------------------------------------------------------------

CHIP_ERROR P256PublicKey::ECDSA_validate_msg_signature(const uint8_t* msg, size_t msg_length,
                                                       const P256ECDSASignature& signature) const {
    VerifyOrReturnError(msg != nullptr && msg_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t digest[kSHA256_Hash_Length];
    ReturnErrorOnFailure(Hash_SHA256(msg, msg_length, digest));
    return ECDSA_validate_hash_signature(digest, sizeof(digest), signature);
}

CHIP_ERROR P256PublicKey::ECDSA_validate_hash_signature(const uint8_t* hash, size_t hash_length,
                                                        const P256ECDSASignature& signature) const {
    VerifyOrReturnError(hash != nullptr && hash_length == kSHA256_Hash_Length, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(signature.Length() == kP256_ECDSA_Signature_Length_Raw, CHIP_ERROR_INVALID_ARGUMENT);
    P256Group group;
    ReturnErrorOnFailure(group.Load());
    EcPoint key;
    ReturnErrorOnFailure(ReadPoint(group.value, mBytes, sizeof(mBytes), key.value));
    Mpi r, s;
    ReturnErrorOnFailure(MbedtlsResult(mbedtls_mpi_read_binary(r.get(), signature.ConstBytes(), kP256_FE_Length)));
    ReturnErrorOnFailure(
        MbedtlsResult(mbedtls_mpi_read_binary(s.get(), signature.ConstBytes() + kP256_FE_Length, kP256_FE_Length)));
    int result = mbedtls_ecdsa_verify(group.get(), hash, hash_length, key.get(), r.get(), s.get());
    // Not a fault of the back end: the signature is simply not this key's.
    if(result == MBEDTLS_ERR_ECP_VERIFY_FAILED) return CHIP_ERROR_INVALID_SIGNATURE;
    return MbedtlsResult(result);
}

CHIP_ERROR P256Keypair::Initialize(ECPKeyTarget) {
    Clear();
    P256Group group;
    ReturnErrorOnFailure(group.Load());
    Mpi d;
    EcPoint q;
    ReturnErrorOnFailure(MbedtlsResult(mbedtls_ecp_gen_keypair(group.get(), d.get(), q.get(), RandomSource, nullptr)));
    ReturnErrorOnFailure(WriteMpi(d.value, mPrivateKey, sizeof(mPrivateKey)));
    ReturnErrorOnFailure(WritePoint(group.value, q.value, mPublicKey.Bytes(), mPublicKey.Length()));
    mInitialized = true;
    return CHIP_NO_ERROR;
}

CHIP_ERROR P256Keypair::Serialize(P256SerializedKeypair& output) const {
    VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
    std::memcpy(output.Bytes(), mPublicKey.ConstBytes(), kP256_PublicKey_Length);
    std::memcpy(output.Bytes() + kP256_PublicKey_Length, mPrivateKey, kP256_PrivateKey_Length);
    return output.SetLength(kP256_PublicKey_Length + kP256_PrivateKey_Length);
}

CHIP_ERROR P256Keypair::Deserialize(P256SerializedKeypair& input) {
    VerifyOrReturnError(input.Length() == kP256_PublicKey_Length + kP256_PrivateKey_Length,
                        CHIP_ERROR_INVALID_ARGUMENT);
    const uint8_t* privateKey = input.ConstBytes() + kP256_PublicKey_Length;
    P256Group group;
    ReturnErrorOnFailure(group.Load());
    Mpi d;
    ReturnErrorOnFailure(MbedtlsResult(mbedtls_mpi_read_binary(d.get(), privateKey, kP256_PrivateKey_Length)));
    if(mbedtls_ecp_check_privkey(group.get(), d.get()) != 0) {
        ChipLogError(Crypto, "Key pair refused: private key out of range");
        return CHIP_ERROR_INVALID_ARGUMENT;
    }
    EcPoint q;
    ReturnErrorOnFailure(
        MbedtlsResult(mbedtls_ecp_mul(group.get(), q.get(), d.get(), &group.value.G, RandomSource, nullptr)));
    uint8_t publicKey[kP256_PublicKey_Length];
    ReturnErrorOnFailure(WritePoint(group.value, q.value, publicKey, sizeof(publicKey)));
    if(std::memcmp(publicKey, input.ConstBytes(), sizeof(publicKey)) != 0) {
        ChipLogError(Crypto, "Key pair refused: public key does not match the private key");
        return CHIP_ERROR_INVALID_ARGUMENT;
    }
    Clear();
    std::memcpy(mPublicKey.Bytes(), publicKey, sizeof(publicKey));
    std::memcpy(mPrivateKey, privateKey, sizeof(mPrivateKey));
    mInitialized = true;
    return CHIP_NO_ERROR;
}

CHIP_ERROR P256Keypair::ECDSA_sign_msg(const uint8_t* msg, size_t msg_length, P256ECDSASignature& out_signature) const {
    VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(msg != nullptr && msg_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t digest[kSHA256_Hash_Length];
    ReturnErrorOnFailure(Hash_SHA256(msg, msg_length, digest));
    P256Group group;
    ReturnErrorOnFailure(group.Load());
    Mpi d, r, s;
    ReturnErrorOnFailure(MbedtlsResult(mbedtls_mpi_read_binary(d.get(), mPrivateKey, sizeof(mPrivateKey))));
    // The nonce comes from the key and the digest (RFC 6979), so a weak random generator cannot
    // leak the key; the random source still blinds the multiplication.
    ReturnErrorOnFailure(MbedtlsResult(mbedtls_ecdsa_sign_det_ext(group.get(), r.get(), s.get(), d.get(), digest,
                                                                  sizeof(digest), MBEDTLS_MD_SHA256, RandomSource,
                                                                  nullptr)));
    ReturnErrorOnFailure(WriteMpi(r.value, out_signature.Bytes(), kP256_FE_Length));
    ReturnErrorOnFailure(WriteMpi(s.value, out_signature.Bytes() + kP256_FE_Length, kP256_FE_Length));
    return out_signature.SetLength(kP256_ECDSA_Signature_Length_Raw);
}

CHIP_ERROR P256Keypair::ECDH_derive_secret(const P256PublicKey& remote_public_key,
                                           P256ECDHDerivedSecret& out_secret) const {
    VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
    P256Group group;
    ReturnErrorOnFailure(group.Load());
    EcPoint remote;
    ReturnErrorOnFailure(ReadPoint(group.value, remote_public_key.ConstBytes(), remote_public_key.Length(), remote.value));
    Mpi d, z;
    ReturnErrorOnFailure(MbedtlsResult(mbedtls_mpi_read_binary(d.get(), mPrivateKey, sizeof(mPrivateKey))));
    ReturnErrorOnFailure(MbedtlsResult(
        mbedtls_ecdh_compute_shared(group.get(), z.get(), remote.get(), d.get(), RandomSource, nullptr)));
    ReturnErrorOnFailure(WriteMpi(z.value, out_secret.Bytes(), kP256_FE_Length));
    return out_secret.SetLength(kP256_FE_Length);
}

CHIP_ERROR P256Keypair::NewCertificateSigningRequest(uint8_t* csr, size_t& csr_length) const {
    VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(csr != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(csr_length >= kMAX_CSR_Length, CHIP_ERROR_BUFFER_TOO_SMALL);

    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    mbedtls_x509write_csr request;
    mbedtls_x509write_csr_init(&request);
    int result = mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    mbedtls_ecp_keypair* pair = result == 0 ? mbedtls_pk_ec(key) : nullptr;
    if(result == 0) result = mbedtls_ecp_group_load(&pair->grp, MBEDTLS_ECP_DP_SECP256R1);
    if(result == 0) result = mbedtls_mpi_read_binary(&pair->d, mPrivateKey, sizeof(mPrivateKey));
    if(result == 0) {
        result = mbedtls_ecp_point_read_binary(&pair->grp, &pair->Q, mPublicKey.ConstBytes(), mPublicKey.Length());
    }
    if(result == 0) result = mbedtls_x509write_csr_set_subject_name(&request, kCsrSubject);
    int length = 0;
    if(result == 0) {
        mbedtls_x509write_csr_set_key(&request, &key);
        mbedtls_x509write_csr_set_md_alg(&request, MBEDTLS_MD_SHA256);
        // The writer fills the buffer from its end.
        length = mbedtls_x509write_csr_der(&request, csr, csr_length, RandomSource, nullptr);
        if(length < 0) result = length;
    }
    mbedtls_x509write_csr_free(&request);
    mbedtls_pk_free(&key); // wipes the private key's copy
    ReturnErrorOnFailure(MbedtlsResult(result));
    VerifyOrReturnError(size_t(length) <= kMAX_CSR_Length, CHIP_ERROR_INTERNAL);
    std::memmove(csr, csr + csr_length - size_t(length), size_t(length));
    csr_length = size_t(length);
    ChipLogByteSpan(Crypto, ByteSpan(csr, csr_length));
    return CHIP_NO_ERROR;
}

void P256Keypair::Clear() {
    ClearSecretData(mPrivateKey);
    mPublicKey = P256PublicKey();
    mInitialized = false;
}

// --- Signature forms ---------------------------------------------------------------------------

namespace {

// One DER INTEGER of a big-endian unsigned value: leading zeros dropped, one put back when
// the top bit is set (the value is not negative).
size_t DerIntegerLength(const uint8_t* value, size_t length, size_t* skip) {
    size_t zeros = 0;
    while(zeros + 1 < length && value[zeros] == 0) zeros++;
    *skip = zeros;
    size_t content = length - zeros + ((value[zeros] & 0x80) ? 1 : 0);
    return 2 + content;
}

uint8_t* WriteDerInteger(uint8_t* out, const uint8_t* value, size_t length) {
    size_t skip;
    size_t total = DerIntegerLength(value, length, &skip);
    *out++ = MBEDTLS_ASN1_INTEGER;
    *out++ = uint8_t(total - 2);
    if(value[skip] & 0x80) *out++ = 0;
    std::memcpy(out, value + skip, length - skip);
    return out + (length - skip);
}

// A tag with a one-byte length: every part of a P-256 signature is shorter than 128 bytes, and
// DER then allows no other length form.
bool ReadShortTag(const uint8_t*& p, const uint8_t* end, uint8_t tag, size_t* length) {
    if(end - p < 2 || p[0] != tag || (p[1] & 0x80) || size_t(end - p - 2) < p[1]) return false;
    *length = p[1];
    p += 2;
    return true;
}

// The content of one INTEGER into `fe_length` bytes, left-padded with zeros.
bool ReadDerInteger(const uint8_t*& p, const uint8_t* end, size_t fe_length, uint8_t* out) {
    size_t length;
    if(!ReadShortTag(p, end, MBEDTLS_ASN1_INTEGER, &length) || length == 0) return false;
    const uint8_t* content = p;
    p += length;
    if(content[0] & 0x80) return false; // negative
    if(content[0] == 0 && length > 1) {
        if(!(content[1] & 0x80)) return false; // a zero byte that was not needed
        content++;
        length--;
    }
    if(length > fe_length) return false;
    std::memset(out, 0, fe_length - length);
    std::memcpy(out + fe_length - length, content, length);
    return true;
}

} // namespace

CHIP_ERROR EcdsaRawSignatureToAsn1(size_t fe_length_bytes, const ByteSpan& raw_sig, MutableByteSpan& out_asn1_sig) {
    // Keeps every length in DER's one-byte form.
    VerifyOrReturnError(fe_length_bytes > 0 && fe_length_bytes <= kP256_FE_Length &&
                            raw_sig.size() == 2 * fe_length_bytes,
                        CHIP_ERROR_INVALID_ARGUMENT);
    const uint8_t* r = raw_sig.data();
    const uint8_t* s = raw_sig.data() + fe_length_bytes;
    size_t skip;
    size_t content = DerIntegerLength(r, fe_length_bytes, &skip) + DerIntegerLength(s, fe_length_bytes, &skip);
    VerifyOrReturnError(out_asn1_sig.size() >= 2 + content, CHIP_ERROR_BUFFER_TOO_SMALL);
    uint8_t* out = out_asn1_sig.data();
    *out++ = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE;
    *out++ = uint8_t(content);
    out = WriteDerInteger(out, r, fe_length_bytes);
    WriteDerInteger(out, s, fe_length_bytes);
    out_asn1_sig.reduce_size(2 + content);
    return CHIP_NO_ERROR;
}

CHIP_ERROR EcdsaAsn1SignatureToRaw(size_t fe_length_bytes, const ByteSpan& asn1_sig, MutableByteSpan& out_raw_sig) {
    VerifyOrReturnError(fe_length_bytes > 0 && fe_length_bytes <= kP256_FE_Length && !asn1_sig.empty(),
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(out_raw_sig.size() >= 2 * fe_length_bytes, CHIP_ERROR_BUFFER_TOO_SMALL);
    const uint8_t* p = asn1_sig.data();
    const uint8_t* end = asn1_sig.data() + asn1_sig.size();
    size_t length;
    VerifyOrReturnError(ReadShortTag(p, end, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE, &length) &&
                            p + length == end,
                        CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t raw[2 * kP256_FE_Length];
    VerifyOrReturnError(ReadDerInteger(p, end, fe_length_bytes, raw) &&
                            ReadDerInteger(p, end, fe_length_bytes, raw + fe_length_bytes) && p == end,
                        CHIP_ERROR_INVALID_ARGUMENT);
    std::memcpy(out_raw_sig.data(), raw, 2 * fe_length_bytes);
    out_raw_sig.reduce_size(2 * fe_length_bytes);
    return CHIP_NO_ERROR;
}

} // namespace chip::Crypto
